// SPDX-License-Identifier: MIT
#include "outputs.h"

#include "lines.h"
#include "record.h"
#include "watch.h"

// The one place outputs are registered. A line is offered to the outputs in this order: the view before the
// streams, which take every line the view does not.
const Output* const outputs[] = {&recordOutput, &watchOutput, &linesOutput};
const size_t outputCount = sizeof outputs / sizeof outputs[0];

bool outputOn(const Output& output)
{
    return output.on == nullptr || output.on();
}

int32_t checkOutputs()
{
    for (size_t n = 0; n < outputCount; ++n)
        if (outputOn(*outputs[n]) && outputs[n]->check != nullptr && outputs[n]->check() < 0) {
            closeOutputs();
            return -1;
        }
    return 0;
}

int32_t openOutputs()
{
    for (size_t n = 0; n < outputCount; ++n)
        if (outputOn(*outputs[n]) && outputs[n]->open != nullptr && outputs[n]->open() < 0) {
            closeOutputs();
            return -1;
        }
    return 0;
}

void closeOutputs()
{
    for (size_t n = 0; n < outputCount; ++n)
        if (outputs[n]->close != nullptr) outputs[n]->close();
}

bool outputsIncomplete()
{
    for (size_t n = 0; n < outputCount; ++n)
        if (outputs[n]->incomplete != nullptr && outputs[n]->incomplete()) return true;
    return false;
}
