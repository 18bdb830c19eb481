// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstring>

#include "command.h"
#include "rules.h"

Settings settings;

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
                                "  --rule NAME|FILE.so  a built-in rule (crossed, eight), a FILE.so or FILE.py\n"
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
                                "5 after the stop packet when the --rule file's rule crashed or failed;\n"
                                "255 when the base station cannot be opened or was unplugged; libusb's error\n"
                                "code modulo 256 when libusb cannot start.\n";

constexpr uint32_t largestAddress = 0xFFFF; // a robot address is 16 bits
constexpr size_t quotedLength = 60; // bytes of an argument a refusal shows; "..." after the quote when it was cut

// "proxsteer: TEXT (see proxsteer --help)": every refusal of the command line is this one line.
static int32_t refuse(const char* text)
{
    std::fprintf(stderr, "proxsteer: %s%s\n", text, refusalHint);
    return optionsRefused;
}

// "proxsteer: BEFORE'TEXT'AFTER (see proxsteer --help)". TEXT is the first `length` bytes of an argument, quoted as
// the tools quote input: bytes outside printable ASCII as \xNN (no escape sequence or bidirectional control reaches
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
    std::fprintf(stderr, "'%s%s%s\n", length > quotedLength ? "..." : "", after, refusalHint);
    return optionsRefused;
}

// One address of --addresses, "0C80" or "0x0C80": true when it is hex digits (leading zeros allowed) of at most 16
// bits.
static bool parseAddress(const char* text, size_t length, uint16_t* address)
{
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    if (length == 0) return false;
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
        if (value > largestAddress) return false;
    }
    *address = static_cast<uint16_t>(value);
    return true;
}

static bool addressesGiven, ruleGiven; // what parseOptions has seen of the options that may be given once

static int32_t parseAddresses(const char* list)
{
    if (addressesGiven) return refuse("--addresses is given twice");
    addressesGiven = true;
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
        // The command packet's blocks without a robot carry this address: a robot there would never move.
        if (address == unusedBlockAddress)
            return refuseQuoting("--addresses: ", start, length,
                                 " is the address of a block without a robot: a robot there would never move (give "
                                 "0001 to FFFF)");
        for (int32_t n = 0; n < count; ++n)
            if (settings.robotAddress[n] == address)
                return refuseQuoting("--addresses: ", start, length, " is given twice");
        settings.robotAddress[count++] = address;
        if (!comma) break;
        start = comma + 1;
    }
    settings.addressCount = count;
    return optionsRun;
}

// One part of --device: decimal digits (leading zeros allowed) from `*text` on, ending in `end`, from 1 to 255; moves
// `*text` to the end. 0 when it is not such a part.
static int32_t devicePart(const char** text, char end)
{
    constexpr int32_t largest = 255;
    int32_t value = 0;
    bool digits = false;
    const char* c = *text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        digits = true;
        if (value <= largest) value = value * 10 + (*c - '0'); // beyond it, the value is too large whatever follows
    }
    *text = c;
    if (!digits || *c != end || value > largest) return 0;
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
            settings.chosenBus = static_cast<uint8_t>(bus);
            settings.chosenAddress = static_cast<uint8_t>(address);
            return optionsRun;
        }
    }
    return refuseQuoting("--device: ", value, std::strlen(value), " is not BUS:ADDR (each 1 to 255, such as 001:002)");
}

// Whether `value` (of `length` characters) ends in `ending` after at least one character.
template <size_t size>
static bool endsIn(const char* value, size_t length, const char (&ending)[size])
{
    return length > size - 1 && std::strcmp(value + length - (size - 1), ending) == 0;
}

// --rule: a built-in rule's name, or a file (a name with a '/' or ending in ".so" or ".py", a rule in Python)
// loaded before the run.
static int32_t parseRule(const char* value)
{
    if (ruleGiven) return refuse("--rule is given twice");
    ruleGiven = true;
    const size_t length = std::strlen(value);
    if (std::strchr(value, '/') || endsIn(value, length, ".so") || endsIn(value, length, ".py")) {
        settings.ruleFile = value;
        return optionsRun;
    }
    if (length == 0) return refuse("--rule: the rule's name is empty");
    if (const proxsteer_rule* builtIn = builtInRule(value)) {
        settings.rule = builtIn;
        return optionsRun;
    }
    constexpr size_t namesLength = 256;
    char names[namesLength];
    builtInRuleNames(names, sizeof names);
    char after[namesLength + 160];
    std::snprintf(after, sizeof after,
                  " is not a built-in rule (those are: %s); a rule of your own is a shared object or a Python "
                  "module: give its path, such as ./NAME.so or ./NAME.py",
                  names);
    return refuseQuoting("--rule: ", value, length, after);
}

static int32_t parseSerial(const char* value)
{
    if (value[0] == '\0' || std::strlen(value) > maxSerialLength) {
        char line[64];
        std::snprintf(line, sizeof line, "--serial: the serial number is 1 to %d characters", maxSerialLength);
        return refuse(line);
    }
    settings.chosenSerial = value;
    return optionsRun;
}

static int32_t parseRecord(const char* value)
{
    if (settings.recordPath) return refuse("--record is given twice");
    if (*value == '\0') return refuse("--record: the file name is empty");
    settings.recordPath = value;
    return optionsRun;
}

static int32_t printHelp(const char*)
{
    std::fputs(usageText, stdout);
    return optionsDone;
}

static int32_t printVersion(const char*)
{
    std::puts("proxsteer " PROXSTEER_VERSION);
    return optionsDone;
}

// Every option of the command line. One with a value is handed to its `take` with the value; one without sets its
// `flag`, or (--help, --version) does its `take` with no value. A new option is a row here, its setting in
// options.h, and its line in usageText; the refusals, "--name=value" and the nearest name for a typo follow.
struct Option {
    const char* name;
    bool takesValue;
    bool* flag;
    int32_t (*take)(const char* value); // optionsRun to go on, optionsDone, or a refusal
};
static const Option optionTable[] = {
    {"--each", false, &settings.steerEach, nullptr},
    {"--unstick", false, &settings.unstick, nullptr},
    {"--rule", true, nullptr, parseRule},
    {"--addresses", true, nullptr, parseAddresses},
    {"--record", true, nullptr, parseRecord},
    {"--watch", false, &settings.watch, nullptr},
    {"--reconnect", false, &settings.reconnect, nullptr},
    {"--device", true, nullptr, parseDevice},
    {"--serial", true, nullptr, parseSerial},
    {"--list", false, &settings.listDevices, nullptr},
    {"-h", false, nullptr, printHelp},
    {"--help", false, nullptr, printHelp},
    {"--version", false, nullptr, printVersion},
};

// The option whose name is the first `length` bytes of `text`, or nullptr.
static const Option* optionNamed(const char* text, size_t length)
{
    for (const Option& option : optionTable)
        if (std::strlen(option.name) == length && std::strncmp(text, option.name, length) == 0) return &option;
    return nullptr;
}

constexpr size_t comparedLength = 32; // an unknown name longer than this is like no option: none is half as long

// The edit distance of a and b (lengths at most comparedLength), a transposition counting as one edit ("--eahc").
static size_t editDistance(const char* a, size_t aLength, const char* b, size_t bLength)
{
    size_t d[comparedLength + 1][comparedLength + 1];
    for (size_t i = 0; i <= aLength; ++i) d[i][0] = i;
    for (size_t j = 0; j <= bLength; ++j) d[0][j] = j;
    for (size_t i = 1; i <= aLength; ++i)
        for (size_t j = 1; j <= bLength; ++j) {
            size_t best = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    return d[aLength][bLength];
}

// The option a mistyped name (its first `length` bytes) is nearest to, or nullptr when none is close: at most two
// edits, and at most a third of the option's letters (so "-x" is near no option, "--eac" is near --each).
static const char* nearestOption(const char* text, size_t length)
{
    constexpr size_t mostEdits = 2, lettersPerEdit = 3;
    if (length > comparedLength) return nullptr;
    const char* nearest = nullptr;
    size_t best = mostEdits + 1;
    for (const Option& option : optionTable) {
        const size_t nameLength = std::strlen(option.name);
        const size_t letters = nameLength - (option.name[1] == '-' ? 2 : 1);
        const size_t edits = editDistance(text, length, option.name, nameLength);
        if (edits < best && edits * lettersPerEdit <= letters) {
            best = edits;
            nearest = option.name;
        }
    }
    return nearest;
}

static int32_t refuseUnknown(const char* text, size_t nameLength)
{
    const size_t length = std::strlen(text);
    if (text[0] != '-') return refuseQuoting("unexpected argument ", text, length, "");
    const char* nearest = nearestOption(text, nameLength);
    if (!nearest) return refuseQuoting("unknown option ", text, length, "");
    char after[comparedLength + 32];
    std::snprintf(after, sizeof after, ": did you mean %s?", nearest);
    return refuseQuoting("unknown option ", text, length, after);
}

// Argument `*n` (and its value, when that is the next one): optionsRun to go on, else what parseOptions returns.
// "--name=value" gives a value after '='.
static int32_t takeArgument(int argc, char** argv, int* n)
{
    const char* text = argv[*n];
    const char* equals = std::strncmp(text, "--", 2) == 0 ? std::strchr(text, '=') : nullptr;
    const size_t nameLength = equals ? static_cast<size_t>(equals - text) : std::strlen(text);
    const Option* option = optionNamed(text, nameLength);
    if (!option) return refuseUnknown(text, nameLength);
    if (!option->takesValue) {
        if (equals) return refuseQuoting("option ", text, nameLength, " takes no value");
        if (option->flag) {
            *option->flag = true;
            return optionsRun;
        }
        return option->take(nullptr);
    }
    if (equals) return option->take(equals + 1);
    if (*n + 1 >= argc) return refuseQuoting("option ", text, nameLength, " needs a value");
    const char* value = argv[++*n];
    // "--record --each" is a forgotten file name far more often than a file called --each.
    if (option->take == parseRecord && value[0] == '-')
        return refuseQuoting("--record: ", value, std::strlen(value),
                             " looks like an option, not a file name (a file whose name starts with "
                             "'-' is given as ./NAME, or as --record=NAME)");
    return option->take(value);
}

int32_t parseOptions(int argc, char** argv)
{
    settings = Settings {};
    addressesGiven = ruleGiven = false;
    int n = 1;
    for (; n < argc && std::strcmp(argv[n], "--") != 0; ++n)
        if (const int32_t status = takeArgument(argc, argv, &n); status != optionsRun) return status;
    // After "--" every argument is one that is not an option, and the program takes none.
    if (n + 1 < argc) return refuseQuoting("unexpected argument ", argv[n + 1], std::strlen(argv[n + 1]), "");
    if (settings.unstick && (settings.ruleFile || settings.rule != &crossedRule)) {
        const char* name = settings.ruleFile ? settings.ruleFile : settings.rule->name;
        return refuseQuoting("--unstick applies to the rule crossed only, not to ", name, std::strlen(name), "");
    }
    return optionsRun;
}
