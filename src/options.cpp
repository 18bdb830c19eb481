// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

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

// One part of --device: 1 to 3 decimal digits from `*text` on, ending in `end`, from 1 to 255; moves `*text` to
// the end. 0 when it is not such a part.
static int32_t devicePart(const char** text, char end)
{
    constexpr int32_t largest = 255, mostDigits = 3;
    int32_t value = 0, digits = 0;
    const char* c = *text;
    for (; *c >= '0' && *c <= '9' && digits < mostDigits; ++c, ++digits) value = value * 10 + (*c - '0');
    *text = c;
    if (digits == 0 || *c != end || value > largest) return 0;
    return value;
}

// --device BUS:ADDR, both decimal from 1 to 255 ("1:2" or "001:002", as lsusb prints them).
static int32_t parseDevice(const char* value)
{
    const char* c = value;
    const int32_t bus = devicePart(&c, ':');
    if (bus != 0) {
        ++c;
        if (const int32_t address = devicePart(&c, '\0'); address != 0) {
            chosenBus = static_cast<uint8_t>(bus);
            chosenAddress = static_cast<uint8_t>(address);
            return optionsRun;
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

void resetOptions()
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
}

// The argument being parsed: "--name", "--name=value" or "-h"; `nameLength` bytes of it are the option's name.
struct Argument {
    const char* text;
    size_t nameLength;
    const char* equals; // the '=' of --name=value, else nullptr
};

static bool named(const Argument& arg, const char* name)
{
    return std::strlen(name) == arg.nameLength && std::strncmp(arg.text, name, arg.nameLength) == 0;
}

static bool namedOneOf(const Argument& arg, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (named(arg, name)) return true;
    return false;
}

// The options that take no value and only set a flag.
struct FlagOption {
    const char* name;
    bool* setting;
};
static const FlagOption flagOptions[] = {
    {"--reconnect", &reconnect}, {"--list", &listDevices}, {"--each", &steerEach},
    {"--unstick", &unstick},     {"--watch", &watch},
};

// The flag option `arg` names, or nullptr.
static const FlagOption* flagNamed(const Argument& arg)
{
    for (const FlagOption& flag : flagOptions)
        if (named(arg, flag.name)) return &flag;
    return nullptr;
}

// The value of an option that takes one: after '=', or the next argument (moving `*n` on). optionsRun, or a refusal.
static int32_t optionValue(const Argument& arg, int argc, char** argv, int* n, const char** value)
{
    if (arg.equals) {
        *value = arg.equals + 1;
        return optionsRun;
    }
    if (*n + 1 >= argc) return refuseQuoting("option ", arg.text, std::strlen(arg.text), " needs a value");
    *value = argv[++*n];
    // "--record --each" is a forgotten file name far more often than a file called --each.
    if (named(arg, "--record") && (*value)[0] == '-')
        return refuseQuoting("--record: ", *value, std::strlen(*value),
                             " looks like an option, not a file name (a file whose name starts with "
                             "'-' is given as ./NAME, or as --record=NAME)");
    return optionsRun;
}

static int32_t parseSerial(const char* value)
{
    if (value[0] == '\0' || std::strlen(value) >= serialTextSize) {
        std::fprintf(stderr, "proxsteer: --serial: the serial number is 1 to %d characters\n", serialTextSize - 2);
        return refuse();
    }
    chosenSerial = value;
    return optionsRun;
}

static int32_t parseRecord(const char* value)
{
    if (recordPath) {
        std::fputs("proxsteer: --record is given twice\n", stderr);
        return refuse();
    }
    if (*value == '\0') {
        std::fputs("proxsteer: --record: the file name is empty\n", stderr);
        return refuse();
    }
    recordPath = value;
    return optionsRun;
}

// What parseOptions has seen so far of the options that may be given once.
struct OptionsGiven {
    bool addresses;
    bool rule;
};

// An option that takes a value, with its value: optionsRun, or a refusal.
static int32_t takeValueOption(const Argument& arg, const char* value, OptionsGiven* given)
{
    if (named(arg, "--device")) return parseDevice(value);
    if (named(arg, "--serial")) return parseSerial(value);
    if (named(arg, "--record")) return parseRecord(value);
    if (named(arg, "--addresses")) {
        if (given->addresses) {
            std::fputs("proxsteer: --addresses is given twice\n", stderr);
            return refuse();
        }
        given->addresses = true;
        return parseAddresses(value);
    }
    // --rule
    if (parseRule(value, given->rule) != optionsRun) return optionsRefused;
    given->rule = true;
    return optionsRun;
}

// An option that takes no value, or an argument that is none of the options: optionsRun to go on, optionsDone
// after --help or --version, or a refusal.
static int32_t takePlainOption(const Argument& arg)
{
    if (named(arg, "--help") || named(arg, "-h")) {
        std::fputs(usageText, stdout);
        return optionsDone;
    }
    if (named(arg, "--version")) {
        std::puts("proxsteer " PROXSTEER_VERSION);
        return optionsDone;
    }
    if (const FlagOption* flag = flagNamed(arg)) {
        *flag->setting = true;
        return optionsRun;
    }
    const size_t length = std::strlen(arg.text);
    if (arg.text[0] == '-') return refuseQuoting("unknown option ", arg.text, length, "");
    return refuseQuoting("unexpected argument ", arg.text, length, "");
}

// Argument `*n` (and its value, when that is the next one): optionsRun to go on, else what parseOptions returns.
static int32_t takeArgument(int argc, char** argv, int* n, OptionsGiven* given)
{
    Argument arg {argv[*n], 0, nullptr};
    // A value comes after '=' or as the next argument.
    arg.equals = std::strncmp(arg.text, "--", 2) == 0 ? std::strchr(arg.text, '=') : nullptr;
    arg.nameLength = arg.equals ? static_cast<size_t>(arg.equals - arg.text) : std::strlen(arg.text);
    if (namedOneOf(arg, {"--addresses", "--record", "--rule", "--device", "--serial"})) {
        const char* value = nullptr;
        if (optionValue(arg, argc, argv, n, &value) != optionsRun) return optionsRefused;
        return takeValueOption(arg, value, given) == optionsRun ? optionsRun : optionsRefused;
    }
    if (arg.equals && (named(arg, "--help") || named(arg, "--version") || flagNamed(arg)))
        return refuseQuoting("option ", arg.text, arg.nameLength, " takes no value");
    return takePlainOption(arg);
}

int32_t parseOptions(int argc, char** argv)
{
    resetOptions();
    OptionsGiven given {false, false};
    for (int n = 1; n < argc; ++n)
        if (const int32_t status = takeArgument(argc, argv, &n, &given); status != optionsRun) return status;
    if (unstick && (ruleFile || rule != &crossedRule)) {
        const char* name = ruleFile ? ruleFile : rule->name;
        return refuseQuoting("--unstick applies to the rule crossed only, not to ", name, std::strlen(name), "");
    }
    return optionsRun;
}
