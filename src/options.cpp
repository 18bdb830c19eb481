// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstring>

#include "rules.h"

bool reconnect;
bool steerEach;
bool unstick;
uint16_t robotAddress[robotCount];
int32_t addressCount;
const char* recordPath;
bool watch;
const char* ruleFile;
uint8_t chosenBus, chosenAddress;
const char* chosenSerial;
bool listDevices;

static const char usageText[] = "Usage: proxsteer [OPTION]...\n"
                                "\n"
                                "Drives four robots through the radio base station (USB 1915:0101): they cruise\n"
                                "and turn away from obstacles seen by robot 0's front proximity sensors. Runs\n"
                                "until stopped with Ctrl-C, SIGTERM or SIGHUP, which halts the robots before the\n"
                                "program ends.\n"
                                "\n"
                                "Options:\n"
                                "  --each               steer each robot by its own sensor group of the reply\n"
                                "  --unstick            a robot stuck before an obstacle turns on the spot\n"
                                "  --rule NAME|FILE.so  a built-in rule (crossed, eight) or your own (FILE.so)\n"
                                "  --addresses A,B,C,D  1 to 4 hex robot addresses (default 0C80,0C81,0C82,0C83)\n"
                                "  --record FILE        write every exchange to FILE as CSV\n"
                                "  --watch              show the robots' readings and speeds on the terminal\n"
                                "  --reconnect          wait for an unplugged base station and carry on\n"
                                "  --device BUS:ADDR    use the base station at that bus and address (lsusb's)\n"
                                "  --serial TEXT        use the base station with that serial number\n"
                                "  --list               print the base stations found (bus:address serial)\n"
                                "  -h, --help           print this help and exit\n"
                                "  --version            print the version and exit\n"
                                "\n"
                                "Exit status: 0 after a stop; 2 for an unknown option or a malformed value,\n"
                                "or a --rule file that was refused;\n"
                                "3 after a stop when a write of the --record file failed;\n"
                                "4 after a stop whose stop packet was not accepted (the robots may be driving);\n"
                                "5 after the stop packet when the --rule file's rule crashed;\n"
                                "255 when the base station cannot be opened or was unplugged; libusb's error\n"
                                "code modulo 256 when libusb cannot start.\n";

constexpr int maxHexDigits = 4;     // a robot address is 16 bits
constexpr size_t quotedLength = 60; // bytes of an argument a refusal shows; "..." after the quote when it was cut

static int32_t refuse()
{
    std::fputs(usageText, stderr);
    return optionsRefused;
}

// "proxsteer: BEFORE'TEXT'AFTER", then the usage. TEXT is the first `length` bytes of an argument, quoted as the
// tools quote input: bytes outside printable ASCII as \xNN (no escape sequence or bidirectional control reaches
// the terminal), ' and \ escaped, cut after quotedLength bytes with "...".
static int32_t refuseQuoting(const char* before, const char* text, size_t length, const char* after)
{
    std::fprintf(stderr, "proxsteer: %s'", before);
    for (size_t n = 0; n < length && n < quotedLength; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        if (c == '\'' || c == '\\') std::fputc('\\', stderr);
        if (c >= 0x20 && c < 0x7f)
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "'%s%s\n", length > quotedLength ? "..." : "", after);
    return refuse();
}

// One address of --addresses, "0C80" or "0x0C80": true when it is 1 to 4 hex digits.
static bool parseAddress(const char* text, size_t length, uint16_t* address)
{
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    if (length == 0 || length > maxHexDigits) return false;
    uint32_t value = 0;
    for (size_t n = 0; n < length; ++n) {
        const char c = text[n];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    *address = static_cast<uint16_t>(value);
    return true;
}

static int32_t parseAddresses(const char* list)
{
    int32_t count = 0;
    const char* start = list;
    for (;;) {
        const char* comma = std::strchr(start, ',');
        const size_t length = comma ? static_cast<size_t>(comma - start) : std::strlen(start);
        if (count == robotCount) {
            char before[48];
            std::snprintf(before, sizeof before, "--addresses: more than %d addresses in ", robotCount);
            return refuseQuoting(before, list, std::strlen(list), "");
        }
        uint16_t address = 0;
        if (!parseAddress(start, length, &address))
            return refuseQuoting("--addresses: ", start, length, " is not a hex address");
        for (int32_t n = 0; n < count; ++n)
            if (robotAddress[n] == address) return refuseQuoting("--addresses: ", start, length, " is given twice");
        robotAddress[count++] = address;
        if (!comma) break;
        start = comma + 1;
    }
    addressCount = count;
    return optionsRun;
}

// --device BUS:ADDR, both decimal from 1 to 255 ("1:2" or "001:002", as lsusb prints them).
static int32_t parseDevice(const char* value)
{
    constexpr int32_t largest = 255;
    int32_t parts[2] = {0, 0}, part = 0, digits = 0;
    for (const char* c = value;; ++c) {
        if (*c >= '0' && *c <= '9' && digits < 3) {
            parts[part] = parts[part] * 10 + (*c - '0');
            ++digits;
        } else if ((*c == ':' && part == 0 && digits > 0) || (*c == '\0' && part == 1 && digits > 0)) {
            if (parts[part] < 1 || parts[part] > largest) break;
            if (*c == '\0') {
                chosenBus = static_cast<uint8_t>(parts[0]);
                chosenAddress = static_cast<uint8_t>(parts[1]);
                return optionsRun;
            }
            ++part;
            digits = 0;
        } else {
            break;
        }
    }
    return refuseQuoting("--device: ", value, std::strlen(value), " is not BUS:ADDR (each 1 to 255, such as 001:002)");
}

// --rule: a built-in rule's name, or a file (a name with a '/' or ending in ".so") loaded before the run.
static int32_t parseRule(const char* value, bool given)
{
    if (given) {
        std::fputs("proxsteer: --rule is given twice\n", stderr);
        return refuse();
    }
    const size_t length = std::strlen(value);
    constexpr char sharedObjectEnding[] = ".so";
    constexpr size_t endingLength = sizeof sharedObjectEnding - 1;
    if (std::strchr(value, '/') ||
        (length > endingLength && std::strcmp(value + length - endingLength, sharedObjectEnding) == 0)) {
        ruleFile = value;
        return optionsRun;
    }
    if (length == 0) {
        std::fputs("proxsteer: --rule: the rule's name is empty\n", stderr);
        return refuse();
    }
    if (const proxsteer_rule* builtIn = builtInRule(value)) {
        rule = builtIn;
        return optionsRun;
    }
    constexpr size_t namesLength = 256;
    char names[namesLength];
    builtInRuleNames(names, sizeof names);
    char after[namesLength + 128];
    std::snprintf(after, sizeof after,
                  " is not a built-in rule (those are: %s); a rule of your own is a shared object: give its path, "
                  "such as ./NAME.so",
                  names);
    return refuseQuoting("--rule: ", value, length, after);
}

int32_t parseOptions(int argc, char** argv)
{
    reconnect = false;
    steerEach = false;
    unstick = false;
    for (int block = 0; block < robotCount; ++block)
        robotAddress[block] = static_cast<uint16_t>(defaultRobotAddress + block);
    addressCount = robotCount;
    recordPath = nullptr;
    watch = false;

    rule = &crossedRule;
    ruleFile = nullptr;
    chosenBus = chosenAddress = 0;
    chosenSerial = nullptr;
    listDevices = false;

    bool addressesGiven = false, ruleGiven = false;
    for (int n = 1; n < argc; ++n) {
        const char* arg = argv[n];
        // A value comes after '=' or as the next argument.
        const char* equals = std::strncmp(arg, "--", 2) == 0 ? std::strchr(arg, '=') : nullptr;
        const size_t nameLength = equals ? static_cast<size_t>(equals - arg) : std::strlen(arg);
        auto is = [&](const char* name) {
            return std::strlen(name) == nameLength && std::strncmp(arg, name, nameLength) == 0;
        };
        const bool takesValue = is("--addresses") || is("--record") || is("--rule") || is("--device") || is("--serial");
        if (equals && !takesValue &&
            (is("--help") || is("--version") || is("--each") || is("--unstick") || is("--watch") || is("--reconnect") ||
             is("--list"))) {
            return refuseQuoting("option ", arg, nameLength, " takes no value");
        }
        const char* value = nullptr;
        if (takesValue) {
            if (equals) {
                value = equals + 1;
            } else if (n + 1 < argc) {
                value = argv[++n];
                // "--record --each" is a forgotten file name far more often than a file called --each.
                if (is("--record") && value[0] == '-')
                    return refuseQuoting("--record: ", value, std::strlen(value),
                                         " looks like an option, not a file name (a file whose name starts with "
                                         "'-' is given as ./NAME, or as --record=NAME)");
            } else {
                return refuseQuoting("option ", arg, std::strlen(arg), " needs a value");
            }
        }

        if (is("--help") || is("-h")) {
            std::fputs(usageText, stdout);
            return optionsDone;
        } else if (is("--version")) {
            std::puts("proxsteer " PROXSTEER_VERSION);
            return optionsDone;
        } else if (is("--reconnect")) {
            reconnect = true;
        } else if (is("--list")) {
            listDevices = true;
        } else if (is("--device")) {
            if (parseDevice(value) != optionsRun) return optionsRefused;
        } else if (is("--serial")) {
            if (value[0] == '\0' || std::strlen(value) >= serialTextSize) {
                std::fprintf(stderr, "proxsteer: --serial: the serial number is 1 to %d characters\n",
                             serialTextSize - 2);
                return refuse();
            }
            chosenSerial = value;
        } else if (is("--each")) {
            steerEach = true;
        } else if (is("--unstick")) {
            unstick = true;
        } else if (is("--watch")) {
            watch = true;
        } else if (is("--addresses")) {
            if (addressesGiven) {
                std::fputs("proxsteer: --addresses is given twice\n", stderr);
                return refuse();
            }
            addressesGiven = true;
            if (parseAddresses(value) != optionsRun) return optionsRefused;
        } else if (is("--record")) {
            if (recordPath) {
                std::fputs("proxsteer: --record is given twice\n", stderr);
                return refuse();
            }
            if (*value == '\0') {
                std::fputs("proxsteer: --record: the file name is empty\n", stderr);
                return refuse();
            }
            recordPath = value;
        } else if (is("--rule")) {
            if (parseRule(value, ruleGiven) != optionsRun) return optionsRefused;
            ruleGiven = true;
        } else if (arg[0] == '-') {
            return refuseQuoting("unknown option ", arg, std::strlen(arg), "");
        } else {
            return refuseQuoting("unexpected argument ", arg, std::strlen(arg), "");
        }
    }
    if (unstick && (ruleFile || rule != &crossedRule)) {
        const char* name = ruleFile ? ruleFile : rule->name;
        return refuseQuoting("--unstick applies to the rule crossed only, not to ", name, std::strlen(name), "");
    }
    return optionsRun;
}
