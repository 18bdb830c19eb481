// SPDX-License-Identifier: MIT
// The Python rule's shim: proxsteer --rule FILE.py loads this shared object and calls proxsteer_python_entry with
// the module's file (src/python_shim.h). It embeds Debian's CPython: libpython's symbols are made visible to the
// extension modules Python loads (numpy), the interpreter is started with the program's signal handlers left alone,
// the module is imported and its shape checked, all before any device is touched; then its class Rule steers, one
// instance per robot. Nothing is unloaded or finalized: the program ends with the interpreter in place. The
// interpreter runs on the thread that loaded it, the control loop's, which holds the GIL throughout.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "python_shim.h"

namespace {

// A new reference, released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* object) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = other.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release()
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject* object_ = nullptr;
};

// A new reference to `object` (borrowed).
Ref share(PyObject* object)
{
    return Ref(Py_NewRef(object));
}

constexpr size_t textSize = 512;                      // bytes of a message, as the program's reasons are
constexpr Py_ssize_t sourceLimit = 16L * 1024 * 1024; // bytes: a larger file is not a rule's source
constexpr int nameLimit = 32;                         // characters of a rule's name, printable ASCII, as for a C rule
// The module's name in sys.modules: never __main__, whose `if __name__ == "__main__":` part is the user's own test.
constexpr const char* moduleName = "proxsteer_rule";

// One line of text, cut to fit; what comes from Python is escaped, so that a message never carries a control
// character or a terminal's escape sequence.
class Text {
public:
    Text(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
    void add(const char* text) { addf("%s", text); }
    [[gnu::format(printf, 2, 3)]] void addf(const char* format, ...)
    {
        if (used_ + 1 >= size_) return;
        va_list arguments;
        va_start(arguments, format);
        const int n = std::vsnprintf(buffer_ + used_, size_ - used_, format, arguments);
        va_end(arguments);
        if (n > 0) used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
    }
    // str(object), its non-ASCII characters as Python's backslash escapes, its control characters as \xNN.
    void addObject(PyObject* object)
    {
        Ref text(PyObject_Str(object));
        Ref ascii(text ? PyUnicode_AsEncodedString(text.get(), "ascii", "backslashreplace") : nullptr);
        if (!ascii) {
            PyErr_Clear();
            add("(unprintable)");
            return;
        }
        for (const char* c = PyBytes_AS_STRING(ascii.get()); *c != '\0'; ++c) {
            if (*c >= ' ' && *c <= '~')
                addf("%c", *c);
            else
                addf("\\x%02x", static_cast<unsigned char>(*c));
        }
    }

private:
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
};

// What the shim keeps: one rule per process, as the program loads one.
char ruleName[nameLimit + 1];
char failureText[textSize];
bool failed;                     // a hook failed: the program stops the robots, and no step is called again
Ref ruleClass;                   // the module's class Rule
Ref robotRule[PROXSTEER_ROBOTS]; // one instance per robot the rule steers
Ref robotStep[PROXSTEER_ROBOTS]; // and its bound method step
int robotRules;                  // instances made by start
bool hasStart, hasStop;
long stepLine;   // the line of Rule.step's def, named for a wrong return (0: not known)
Ref pathObject;  // the module's path, as Python names its code's file
Ref emptyParams; // what info.params is until the program takes rule parameters
PyTypeObject* readingsType;
PyTypeObject* proximityType;
PyTypeObject* startInfoType;

const char* lastFailure()
{
    return failed ? failureText : nullptr;
}

// "a" or "an", for the name of `object`'s type.
const char* article(PyObject* object)
{
    return std::strchr("aeiouAEIOU", Py_TYPE(object)->tp_name[0]) ? "an" : "a";
}

// An attribute of `object`, or an empty Ref (no exception left set) when it has none.
Ref attribute(PyObject* object, const char* name)
{
    Ref value(PyObject_GetAttrString(object, name));
    if (!value) PyErr_Clear();
    return value;
}

long longAttribute(PyObject* object, const char* name)
{
    Ref value = attribute(object, name);
    const long n = value ? PyLong_AsLong(value.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    return n;
}

bool sameFile(PyObject* file, PyObject* other)
{
    return file && other && PyUnicode_Check(file) && PyUnicode_Check(other) && PyUnicode_Compare(file, other) == 0;
}

// Where a traceback ended: " (FILE, line N)" for its innermost frame, and ", from MODULE, line N" for the module's
// own last line when that frame is another file's (numpy's, a helper module's).
void addTracebackPlace(Text& text, PyObject* traceback)
{
    Ref innermostFile, ownFile;
    long innermostLine = 0, ownLine = 0;
    for (Ref tb = share(traceback); tb && tb.get() != Py_None; tb = attribute(tb.get(), "tb_next")) {
        Ref frame = attribute(tb.get(), "tb_frame");
        Ref code = frame ? attribute(frame.get(), "f_code") : Ref();
        Ref file = code ? attribute(code.get(), "co_filename") : Ref();
        if (!file) continue;
        innermostLine = longAttribute(tb.get(), "tb_lineno");
        if (sameFile(file.get(), pathObject.get())) ownLine = innermostLine, ownFile = share(file.get());
        innermostFile = std::move(file);
    }
    if (!innermostFile) return;
    text.add(" (");
    text.addObject(innermostFile.get());
    text.addf(", line %ld", innermostLine);
    if (ownFile && !sameFile(innermostFile.get(), ownFile.get())) {
        text.add(", from ");
        text.addObject(ownFile.get());
        text.addf(", line %ld", ownLine);
    }
    text.add(")");
}

// "ZeroDivisionError: division by zero (./mine.py, line 12)": the exception that is set, cleared, as the last line
// of Python's traceback names it, and where it was raised.
void addException(Text& text)
{
    PyObject *rawType = nullptr, *rawValue = nullptr, *rawTraceback = nullptr;
    PyErr_Fetch(&rawType, &rawValue, &rawTraceback);
    PyErr_NormalizeException(&rawType, &rawValue, &rawTraceback);
    Ref type(rawType), value(rawValue), traceback(rawTraceback);
    if (!type) {
        text.add("failed without an exception");
        return;
    }
    // The type's name as the traceback's last line gives it: qualified, unless it is a built-in one.
    Ref module = attribute(type.get(), "__module__");
    Ref name = attribute(type.get(), "__qualname__");
    if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
        text.addObject(module.get());
        text.add(".");
    }
    text.addObject(name ? name.get() : type.get());
    const bool syntax = PyErr_GivenExceptionMatches(type.get(), PyExc_SyntaxError) != 0;
    // A syntax error's str() carries its place; its message alone is the last line.
    Ref message = syntax && value ? attribute(value.get(), "msg") : Ref(value ? PyObject_Str(value.get()) : nullptr);
    if (!message) PyErr_Clear();
    if (message && PyUnicode_Check(message.get()) && PyUnicode_GetLength(message.get()) > 0) {
        text.add(": ");
        text.addObject(message.get());
    }
    Ref file = syntax && value ? attribute(value.get(), "filename") : Ref();
    if (file && file.get() != Py_None) {
        text.add(" (");
        text.addObject(file.get());
        text.addf(", line %ld)", longAttribute(value.get(), "lineno"));
    } else if (traceback) {
        addTracebackPlace(text, traceback.get());
    }
}

// Notes that a hook failed: `what` ("raised", "Rule() for robot 1 raised") and the exception that is set.
void failWithException(const char* what)
{
    Text text(failureText, sizeof failureText);
    text.add(what);
    text.add(" ");
    addException(text);
    failed = true;
}

} // namespace

// The readings a step is given: a copy of the program's proxsteer_step, whose arrays become tuples when first read.
namespace {

enum ArrayField : uint8_t { proximity, proximityAmbient, ground, groundAmbient, groupAgeSteps, groupAgeMs, arrayCount };

struct Readings {
    PyObject_HEAD proxsteer_step step;
    PyObject* arrays[arrayCount]; // the tuples made so far (nullptr: not read yet)
};

// proxsteer.Proximity: the eight proximity readings, by index (0 ahead, then clockwise) and by direction.
PyStructSequence_Field proximityFields[] = {
    {"ahead", "sensor 0, straight ahead"},
    {"front_right", "sensor 1"},
    {"right", "sensor 2"},
    {"back_right", "sensor 3"},
    {"back", "sensor 4"},
    {"back_left", "sensor 5"},
    {"left", "sensor 6"},
    {"front_left", "sensor 7"},
    {nullptr, nullptr},
};
PyStructSequence_Desc proximityDesc = {"proxsteer.Proximity",
                                       "Eight proximity readings: 0 straight ahead, then clockwise at 45-degree "
                                       "steps; larger is nearer, about 0 when clear",
                                       proximityFields, PROXSTEER_PROXIMITY};

PyObject* proximityOf(const uint16_t (&values)[PROXSTEER_PROXIMITY])
{
    Ref tuple(PyStructSequence_New(proximityType));
    if (!tuple) return nullptr;
    for (int n = 0; n < PROXSTEER_PROXIMITY; ++n) {
        PyObject* value = PyLong_FromLong(values[n]);
        if (!value) return nullptr;
        PyStructSequence_SetItem(tuple.get(), n, value);
    }
    return tuple.release();
}

template <typename T, size_t size>
PyObject* tupleOf(const T (&values)[size])
{
    Ref tuple(PyTuple_New(size));
    if (!tuple) return nullptr;
    for (size_t n = 0; n < size; ++n) {
        PyObject* value = PyLong_FromUnsignedLong(values[n]);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(n), value);
    }
    return tuple.release();
}

PyObject* makeArray(const proxsteer_step& step, ArrayField field)
{
    const proxsteer_readings& r = step.readings;
    switch (field) {
    case proximity: return proximityOf(r.proximity);
    case proximityAmbient: return proximityOf(r.proximity_ambient);
    case ground: return tupleOf(r.ground);
    case groundAmbient: return tupleOf(r.ground_ambient);
    case groupAgeSteps: return tupleOf(r.group_age_steps);
    case groupAgeMs: return tupleOf(r.group_age_ms);
    case arrayCount: break;
    }
    return nullptr;
}

PyObject* readArray(PyObject* self, void* closure)
{
    auto* readings = reinterpret_cast<Readings*>(self);
    const auto field = static_cast<ArrayField>(reinterpret_cast<intptr_t>(closure));
    PyObject*& array = readings->arrays[field];
    if (!array) array = makeArray(readings->step, field);
    return Py_XNewRef(array);
}

void freeReadings(PyObject* self)
{
    auto* readings = reinterpret_cast<Readings*>(self);
    for (PyObject*& array : readings->arrays) Py_CLEAR(array);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// A read-only attribute at `offset` within Readings.
PyMemberDef member(const char* name, int type, size_t offset, const char* doc)
{
    return {name, type, static_cast<Py_ssize_t>(offset), READONLY, doc};
}
constexpr size_t stepAt = offsetof(Readings, step), readingAt = stepAt + offsetof(proxsteer_step, readings);
PyMemberDef readingsMembers[] = {
    member("robot", T_INT, stepAt + offsetof(proxsteer_step, robot), "the robot's block index, 0 to 3"),
    member("address", T_USHORT, stepAt + offsetof(proxsteer_step, address), "its radio address"),
    member("step", T_ULONGLONG, stepAt + offsetof(proxsteer_step, step),
           "this robot's steps before this one: 0 in its first"),
    member("last_right", T_INT, stepAt + offsetof(proxsteer_step, last_right),
           "the right wheel's speed last sent (cruise before the first step)"),
    member("last_left", T_INT, stepAt + offsetof(proxsteer_step, last_left), "the left wheel's speed last sent"),
    member("acc_x", T_SHORT, readingAt + offsetof(proxsteer_readings, acc_x), "accelerometer, raw signed counts"),
    member("acc_y", T_SHORT, readingAt + offsetof(proxsteer_readings, acc_y), "accelerometer, raw signed counts"),
    member("acc_z", T_SHORT, readingAt + offsetof(proxsteer_readings, acc_z), "accelerometer, raw signed counts"),
    member("battery", T_USHORT, readingAt + offsetof(proxsteer_readings, battery), "raw counts"),
    member("selector", T_UBYTE, readingAt + offsetof(proxsteer_readings, selector), "the selector's position"),
    member("tv_remote", T_UBYTE, readingAt + offsetof(proxsteer_readings, tv_remote), "the remote control's last code"),
    member("flags", T_UBYTE, readingAt + offsetof(proxsteer_readings, flags), "the flags byte"),
    {nullptr, 0, 0, 0, nullptr},
};

void* arrayClosure(ArrayField field)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(field));
}

PyGetSetDef readingsArrays[] = {
    {"proximity", readArray, nullptr, "proxsteer.Proximity: reflected infrared, larger is nearer",
     arrayClosure(proximity)},
    {"proximity_ambient", readArray, nullptr, "proxsteer.Proximity: the same sensors with their emitters off",
     arrayClosure(proximityAmbient)},
    {"ground", readArray, nullptr, "four floor reflectances, 0 the leftmost: lower is darker", arrayClosure(ground)},
    {"ground_ambient", readArray, nullptr, "the ground sensors with their emitters off", arrayClosure(groundAmbient)},
    {"group_age_steps", readArray, nullptr,
     "age of each of the reply's sensor groups (0: type 3 to 3: type 6) in this robot's steps; NEVER before it "
     "first arrived",
     arrayClosure(groupAgeSteps)},
    {"group_age_ms", readArray, nullptr,
     "age of each group in milliseconds on the program's clock; NEVER before it first arrived",
     arrayClosure(groupAgeMs)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot readingsSlots[] = {
    {Py_tp_doc, const_cast<char*>("One robot's latest readings and its step, as the program gives them")},
    {Py_tp_members, readingsMembers},
    {Py_tp_getset, readingsArrays},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeReadings)},
    {0, nullptr},
};
PyType_Spec readingsSpec = {"proxsteer.Readings", sizeof(Readings), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, readingsSlots};

PyObject* newReadings(const proxsteer_step* step)
{
    Readings* readings = PyObject_New(Readings, readingsType);
    if (!readings) return nullptr;
    readings->step = *step;
    for (PyObject*& array : readings->arrays) array = nullptr;
    return reinterpret_cast<PyObject*>(readings);
}

} // namespace

// What start(self, info) is told: the robot this instance steers and the run's robots.
namespace {

struct StartInfo {
    PyObject_HEAD int robot;
    int address;
    int robots;
    PyObject* addresses; // a tuple
    PyObject* params;    // a dict: name to value as given
};

void freeStartInfo(PyObject* self)
{
    auto* info = reinterpret_cast<StartInfo*>(self);
    Py_CLEAR(info->addresses);
    Py_CLEAR(info->params);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// info.param(name, default): a rule parameter's value. The program takes no rule parameters yet: the default. When
// it does, the value given is converted to the default's type, and asking marks the name as one the rule takes.
PyObject* startInfoParam(PyObject* self, PyObject* const* arguments, Py_ssize_t count)
{
    (void)self;
    if (count != 2 || !PyUnicode_Check(arguments[0])) {
        PyErr_SetString(PyExc_TypeError, "param(name, default) takes a parameter's name (str) and its default");
        return nullptr;
    }
    return Py_NewRef(arguments[1]);
}

PyMethodDef startInfoMethods[] = {
    {"param", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(startInfoParam)), METH_FASTCALL,
     "param(name, default): the rule parameter's value, or the default when it was not given"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef startInfoMembers[] = {
    {"robot", T_INT, offsetof(StartInfo, robot), READONLY, "the robot this instance steers: its block index"},
    {"address", T_INT, offsetof(StartInfo, address), READONLY, "its radio address"},
    {"robots", T_INT, offsetof(StartInfo, robots), READONLY,
     "how many robots the rule steers: 1 without --each (robot 0, whose speeds every block carries)"},
    {"addresses", T_OBJECT_EX, offsetof(StartInfo, addresses), READONLY, "their addresses, a tuple"},
    {"params", T_OBJECT_EX, offsetof(StartInfo, params), READONLY, "the rule parameters given, a dict"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot startInfoSlots[] = {
    {Py_tp_doc, const_cast<char*>("What start(self, info) is told")},
    {Py_tp_members, startInfoMembers},
    {Py_tp_methods, startInfoMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeStartInfo)},
    {0, nullptr},
};
PyType_Spec startInfoSpec = {"proxsteer.StartInfo", sizeof(StartInfo), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, startInfoSlots};

PyObject* newStartInfo(const proxsteer_start_info* start, int robot)
{
    Ref addresses(PyTuple_New(start->robots));
    if (!addresses) return nullptr;
    for (int n = 0; n < start->robots; ++n) {
        PyObject* address = PyLong_FromLong(start->address[n]);
        if (!address) return nullptr;
        PyTuple_SET_ITEM(addresses.get(), n, address);
    }
    Ref params(PyDict_Copy(emptyParams.get()));
    if (!params) return nullptr;
    StartInfo* info = PyObject_New(StartInfo, startInfoType);
    if (!info) return nullptr;
    info->robot = robot;
    info->address = start->address[robot];
    info->robots = start->robots;
    info->addresses = addresses.release();
    info->params = params.release();
    return reinterpret_cast<PyObject*>(info);
}

} // namespace

// The module `proxsteer` a rule may import: the interface's constants, and the types of what its hooks are given.
namespace {

struct Constant {
    const char* name;
    long long value;
};
constexpr Constant constants[] = {
    {"ROBOTS", PROXSTEER_ROBOTS},       {"PROXIMITY", PROXSTEER_PROXIMITY},
    {"GROUND", PROXSTEER_GROUND},       {"GROUPS", PROXSTEER_GROUPS},
    {"SPEED_MIN", PROXSTEER_SPEED_MIN}, {"SPEED_MAX", PROXSTEER_SPEED_MAX},
    {"CRUISE", PROXSTEER_CRUISE},       {"NEVER", PROXSTEER_NEVER},
    {"AHEAD", PROXSTEER_AHEAD},         {"FRONT_RIGHT", PROXSTEER_FRONT_RIGHT},
    {"RIGHT", PROXSTEER_RIGHT},         {"BACK_RIGHT", PROXSTEER_BACK_RIGHT},
    {"BACK", PROXSTEER_BACK},           {"BACK_LEFT", PROXSTEER_BACK_LEFT},
    {"LEFT", PROXSTEER_LEFT},           {"FRONT_LEFT", PROXSTEER_FRONT_LEFT},
};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "proxsteer",
    "proxsteer's steering-rule interface for a rule in Python: its constants (CRUISE, SPEED_MIN, SPEED_MAX, NEVER, "
    "the sensors' directions AHEAD to FRONT_LEFT) and the types of what a rule's hooks are given",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A type made from `spec`, kept in `type` and added to `module`: false with an exception set.
bool addType(PyObject* module, PyTypeObject*& type, PyType_Spec* spec)
{
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    return type &&
           PyModule_AddObjectRef(module, std::strrchr(spec->name, '.') + 1, reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* initModule()
{
    Ref module(PyModule_Create(&moduleDef));
    if (!module) return nullptr;
    for (const Constant& c : constants) {
        Ref value(PyLong_FromLongLong(c.value));
        if (!value || PyModule_AddObjectRef(module.get(), c.name, value.get()) != 0) return nullptr;
    }
    proximityType = PyStructSequence_NewType(&proximityDesc);
    if (!proximityType ||
        PyModule_AddObjectRef(module.get(), "Proximity", reinterpret_cast<PyObject*>(proximityType)) != 0)
        return nullptr;
    if (!addType(module.get(), readingsType, &readingsSpec) || !addType(module.get(), startInfoType, &startInfoSpec))
        return nullptr;
    return module.release();
}

} // namespace

// The rule's hooks, as the program calls them.
namespace {

// Notes that a step returned no speeds: "returned None, not two wheel speeds (right, left) (its step: FILE, line N)".
[[gnu::format(printf, 1, 2)]] void failReturn(const char* format, ...)
{
    char what[textSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    Text text(failureText, sizeof failureText);
    text.add(what);
    if (stepLine > 0) {
        text.add(" (its step: ");
        text.addObject(pathObject.get());
        text.addf(", line %ld)", stepLine);
    }
    failed = true;
}

// One wheel speed from a step's return: an integer (int, bool, numpy's integers) as it is, a real number (float,
// numpy's floats) cut toward zero as C converts it; either brought within int32 so that the program clamps and counts
// it as it does a C rule's. False, with the failure noted, for anything else.
bool takeSpeed(PyObject* item, const char* wheel, int32_t* speed)
{
    if (PyIndex_Check(item)) {
        Ref index(PyNumber_Index(item));
        int overflow = 0;
        const long long value = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
        if (!index || (value == -1 && PyErr_Occurred())) {
            failWithException("returned a speed that is not an integer it can give:");
            return false;
        }
        *speed = overflow > 0   ? INT32_MAX
                 : overflow < 0 ? INT32_MIN
                                : static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
        return true;
    }
    const PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
    if (PyFloat_Check(item) || (number && number->nb_float)) {
        const double value = PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {
            failWithException("returned a speed that is not a number it can give:");
            return false;
        }
        if (std::isnan(value)) {
            failReturn("returned nan as the %s wheel's speed", wheel);
            return false;
        }
        *speed = static_cast<int32_t>(std::clamp<double>(std::trunc(value), INT32_MIN, INT32_MAX));
        return true;
    }
    failReturn("returned %s %s as the %s wheel's speed, not a number", article(item), Py_TYPE(item)->tp_name, wheel);
    return false;
}

// The two speeds of a step's return (right, left): a tuple, a list or another sequence of two (a numpy array).
bool takeWheels(PyObject* result, proxsteer_wheels* wheels)
{
    const bool text = PyUnicode_Check(result) || PyBytes_Check(result) || PyByteArray_Check(result);
    if (result == Py_None || text || !PySequence_Check(result)) {
        if (result == Py_None)
            failReturn("returned None (no return?), not two wheel speeds (right, left)");
        else
            failReturn("returned %s %s, not two wheel speeds (right, left)", article(result), Py_TYPE(result)->tp_name);
        return false;
    }
    Ref items(PySequence_Fast(result, "a step's speeds"));
    if (!items) {
        failWithException("returned speeds that cannot be read:");
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (count != 2) {
        failReturn("returned %zd values, not two wheel speeds (right, left)", count);
        return false;
    }
    PyObject** item = PySequence_Fast_ITEMS(items.get());
    int32_t right = 0, left = 0;
    if (!takeSpeed(item[0], "right", &right) || !takeSpeed(item[1], "left", &left)) return false;
    wheels->right = right;
    wheels->left = left;
    return true;
}

void ruleStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    if (failed) return;
    if (step->robot < 0 || step->robot >= robotRules) {
        failReturn("was asked to step robot %d, for which start made no Rule", step->robot);
        return;
    }
    Ref readings(newReadings(step));
    Ref result(readings ? PyObject_CallOneArg(robotStep[step->robot].get(), readings.get()) : nullptr);
    if (!result) {
        failWithException("raised");
        return;
    }
    takeWheels(result.get(), wheels);
}

// A Rule for each robot, and its start(info) when it has one: 0, or 1 with the failure noted.
int32_t ruleStart(const proxsteer_start_info* info)
{
    char what[textSize];
    const int robots = std::clamp<int>(info->robots, 0, PROXSTEER_ROBOTS);
    for (int robot = 0; robot < robots; ++robot) {
        robotRule[robot] = Ref(PyObject_CallNoArgs(ruleClass.get()));
        if (!robotRule[robot]) {
            std::snprintf(what, sizeof what, "Rule() for robot %d raised", robot);
            failWithException(what);
            return 1;
        }
        robotRules = robot + 1; // its stop is called, whatever comes next
        robotStep[robot] = Ref(PyObject_GetAttrString(robotRule[robot].get(), "step"));
        Ref startInfo(robotStep[robot] && hasStart ? newStartInfo(info, robot) : nullptr);
        Ref started(startInfo ? PyObject_CallMethod(robotRule[robot].get(), "start", "O", startInfo.get()) : nullptr);
        if (!robotStep[robot] || (hasStart && !started)) {
            std::snprintf(what, sizeof what, "start for robot %d raised", robot);
            failWithException(what);
            return 1;
        }
    }
    return 0;
}

// Each instance's stop(), the first failure noted (after one of a step, that one is kept).
void ruleStop()
{
    char what[textSize];
    for (int robot = 0; robot < robotRules && hasStop; ++robot) {
        Ref stopped(PyObject_CallMethod(robotRule[robot].get(), "stop", nullptr));
        if (stopped) continue;
        if (failed) {
            PyErr_Clear();
            continue;
        }
        std::snprintf(what, sizeof what, "stop for robot %d raised", robot);
        failWithException(what);
    }
}

proxsteer_rule pythonRule = {PROXSTEER_RULE_VERSION, ruleName, ruleStart, ruleStep, ruleStop};

} // namespace

// Starting the interpreter and importing the module.
namespace {

// Makes libpython's symbols global: the program loads this shim with RTLD_LOCAL, which would hide them from the
// extension modules Python loads itself (numpy: "undefined symbol: PyExc_RecursionError").
bool shareLibpython(Text& reason)
{
    Dl_info library {};
    if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &library) == 0 || !library.dli_fname) {
        reason.add("cannot find which file libpython was loaded from");
        return false;
    }
    if (!dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
        reason.add("cannot make libpython's symbols visible to Python's extension modules (");
        reason.add(dlerror());
        reason.add(")");
        return false;
    }
    return true;
}

// The interpreter, as `python3 FILE.py` would have it (its modules found as python3 on PATH finds them, the
// environment's PYTHON* variables honoured), but without its signal handlers (Ctrl-C stays the program's: it stops
// the robots) and with its standard streams unbuffered (the program may end without finalizing it).
bool startInterpreter(const char* path, Text& reason)
{
    if (Py_IsInitialized()) {
        reason.add("an interpreter is running in this program already");
        return false;
    }
    if (PyImport_AppendInittab("proxsteer", initModule) != 0) {
        reason.add("cannot add the module proxsteer to the interpreter");
        return false;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.buffered_stdio = 0;
    char* argv[] = {const_cast<char*>(path)};
    PyStatus status = PyConfig_SetBytesArgv(&config, 1, argv);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        reason.addf("the Python interpreter could not start (%s%s%s)", status.func ? status.func : "",
                    status.func ? ": " : "", status.err_msg ? status.err_msg : "no reason given");
        return false;
    }
    return true;
}

// The source from `fd`, as bytes (compile() reads its coding declaration), or an empty Ref with the reason.
Ref readSource(int fd, Text& reason)
{
    std::string source;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason.addf("cannot be read (%s)", std::strerror(errno));
            return Ref();
        }
        source.append(chunk, static_cast<size_t>(n));
        if (static_cast<Py_ssize_t>(source.size()) > sourceLimit) {
            reason.addf("is larger than %zd bytes: not a rule's source", sourceLimit);
            return Ref();
        }
    }
    return Ref(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
}

// The module's folder first on sys.path, as python3 FILE.py puts it, so that the rule imports its own helpers.
bool addFolder()
{
    Ref osPath(PyImport_ImportModule("os.path"));
    Ref absolute(osPath ? PyObject_CallMethod(osPath.get(), "abspath", "O", pathObject.get()) : nullptr);
    Ref folder(absolute ? PyObject_CallMethod(osPath.get(), "dirname", "O", absolute.get()) : nullptr);
    PyObject* sysPath = PySys_GetObject("path"); // borrowed
    return folder && sysPath && PyList_Insert(sysPath, 0, folder.get()) == 0;
}

// The module, imported from its source; an empty Ref after its exception was written into `reason`.
Ref importModule(const proxsteer_python_load* load, Text& reason)
{
    Ref source = readSource(load->fd, reason);
    if (!source) return Ref();
    Ref builtins(PyImport_ImportModule("builtins"));
    Ref code(builtins && addFolder()
                 ? PyObject_CallMethod(builtins.get(), "compile", "OOsii", source.get(), pathObject.get(), "exec", 0, 1)
                 : nullptr);
    Ref name(PyUnicode_FromString(moduleName));
    Ref module(code && name ? PyImport_ExecCodeModuleObject(name.get(), code.get(), pathObject.get(), nullptr)
                            : nullptr);
    if (!module) {
        reason.add("cannot be imported: ");
        addException(reason);
    }
    return module;
}

} // namespace

// The module's shape: class Rule with step(self, readings), and optionally start(self, info), stop(self) and name.
namespace {

constexpr int codeVarargs = 0x04; // CO_VARARGS of a code object's co_flags

// Whether `method`, a plain function, can be called with `arguments` positional arguments (self included); true for
// any other callable, which only a call can tell.
bool takes(PyObject* method, int arguments)
{
    if (!PyFunction_Check(method)) return true;
    PyObject* code = PyFunction_GetCode(method); // borrowed
    PyObject* defaults = PyFunction_GetDefaults(method);
    const long most = longAttribute(code, "co_argcount");
    const long least = most - (defaults ? PyTuple_Size(defaults) : 0);
    return arguments >= least && (arguments <= most || (longAttribute(code, "co_flags") & codeVarargs) != 0);
}

// " (./mine.py, line 7)" for a plain function, where it is defined; nothing for another callable.
void addDefinition(Text& text, PyObject* method)
{
    if (!PyFunction_Check(method)) return;
    PyObject* code = PyFunction_GetCode(method);
    Ref file = attribute(code, "co_filename");
    if (!file) return;
    text.add(" (");
    text.addObject(file.get());
    text.addf(", line %ld)", longAttribute(code, "co_firstlineno"));
}

// Checks Rule's method `name` (`signature` its parameters): true when it is there and fits, or is optional and
// absent (`present` says which).
bool checkMethod(const char* name, const char* signature, int arguments, bool optional, bool* present, Text& reason)
{
    Ref method = attribute(ruleClass.get(), name);
    *present = method && method.get() != Py_None;
    if (!*present) {
        if (optional) return true;
        reason.addf("class Rule has no method %s%s: a rule in Python defines it (docs/rules.md)", name, signature);
        return false;
    }
    if (!PyCallable_Check(method.get())) {
        reason.addf("Rule.%s is %s %s, not a method %s%s", name, article(method.get()), Py_TYPE(method.get())->tp_name,
                    name, signature);
        return false;
    }
    if (!takes(method.get(), arguments)) {
        reason.addf("Rule.%s", name);
        addDefinition(reason, method.get());
        reason.addf(" cannot be called as %s%s", name, signature);
        return false;
    }
    if (std::strcmp(name, "step") == 0 && PyFunction_Check(method.get()))
        stepLine = longAttribute(PyFunction_GetCode(method.get()), "co_firstlineno");
    return true;
}

// The rule's name: Rule.name, or else the file's name without its folder and ".py"; 1 to nameLimit printable ASCII
// characters.
bool takeName(const char* path, Text& reason)
{
    Ref given = attribute(ruleClass.get(), "name");
    std::string name;
    if (given && PyUnicode_Check(given.get())) {
        const char* utf8 = PyUnicode_AsUTF8(given.get());
        if (!utf8) PyErr_Clear();
        name = utf8 ? utf8 : "";
    } else if (given) {
        reason.addf("Rule.name is %s %s, not a str", article(given.get()), Py_TYPE(given.get())->tp_name);
        return false;
    } else {
        const char* file = std::strrchr(path, '/');
        name = file ? file + 1 : path;
        name.erase(name.size() - std::min<size_t>(name.size(), 3)); // ".py", which the program saw it end in
    }
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~'; });
    if (name.empty() || name.size() > nameLimit || !printable) {
        reason.addf("the rule's name (Rule.name, or else the file's name without .py) is not 1 to %d printable ASCII "
                    "characters",
                    nameLimit);
        return false;
    }
    std::memcpy(ruleName, name.c_str(), name.size() + 1);
    return true;
}

bool checkShape(PyObject* module, const char* path, Text& reason)
{
    ruleClass = attribute(module, "Rule");
    if (!ruleClass) {
        reason.add("no class Rule: a rule in Python defines class Rule with a method step(self, readings) that "
                   "returns (right, left) (docs/rules.md)");
        return false;
    }
    if (!PyType_Check(ruleClass.get())) {
        reason.addf("Rule is %s %s, not a class", article(ruleClass.get()), Py_TYPE(ruleClass.get())->tp_name);
        return false;
    }
    bool hasStep = false;
    return checkMethod("step", "(self, readings)", 2, false, &hasStep, reason) &&
           checkMethod("start", "(self, info)", 2, true, &hasStart, reason) &&
           checkMethod("stop", "(self)", 1, true, &hasStop, reason) && takeName(path, reason);
}

} // namespace

extern "C" __attribute__((visibility("default"))) const proxsteer_rule*
proxsteer_python_entry(proxsteer_python_load* load)
{
    if (!load || load->version != pythonShimVersion || !load->reason || load->reasonSize == 0) return nullptr;
    Text reason(load->reason, load->reasonSize);
    load->failure = lastFailure;
    if (!shareLibpython(reason) || !startInterpreter(load->path, reason)) return nullptr;
    pathObject = Ref(PyUnicode_DecodeFSDefault(load->path));
    emptyParams = Ref(PyDict_New());
    Ref types(PyImport_ImportModule("proxsteer")); // makes the types a rule's hooks are given
    if (!pathObject || !emptyParams || !types) {
        addException(reason);
        return nullptr;
    }
    Ref module = importModule(load, reason);
    if (!module || !checkShape(module.get(), load->path, reason)) return nullptr;
    return &pythonRule;
}
