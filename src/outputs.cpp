// SPDX-License-Identifier: MIT
#include "outputs.h"

#include "lines.h"
#include "record.h"
#include "watch.h"

// The one place outputs are registered. A line is offered to the outputs in this order: the view before the
// streams, which take every line the view does not.
const Output* const outputs[outputCount] = {&recordOutput, &watchOutput, &linesOutput};

bool outputOn(const Output& output)
{
    return output.on == nullptr || output.on();
}

int32_t checkOutputs()
{
    for (const Output* output : outputs)
        if (outputOn(*output) && output->check != nullptr && output->check() < 0) {
            closeOutputs();
            return -1;
        }
    return 0;
}

int32_t openOutputs()
{
    for (const Output* output : outputs)
        if (outputOn(*output) && output->open != nullptr && output->open() < 0) {
            closeOutputs();
            return -1;
        }
    return 0;
}

void closeOutputs()
{
    for (const Output* output : outputs)
        if (output->close != nullptr) output->close();
}

bool outputsIncomplete()
{
    for (const Output* output : outputs)
        if (output->incomplete != nullptr && output->incomplete()) return true;
    return false;
}
