/* SPDX-License-Identifier: MIT */
/*
 * proxsteer's steering-rule interface: what a rule is given every step and what it gives back.
 *
 * A rule turns one robot's latest sensor readings into its two wheel speeds. The rules built into proxsteer
 * (`--rule crossed`, `--rule eight`) are written against this header, and so is a rule of your own, built as a
 * shared object and loaded with `proxsteer --rule ./my-rule.so`:
 *
 *     cc -shared -fPIC $(pkg-config --cflags proxsteer-rule) -o my-rule.so my-rule.c
 *
 * The shared object exports one function, proxsteer_rule_entry (PROXSTEER_RULE_ENTRY_NAME), which returns the
 * rule's description. PROXSTEER_RULE_DEFINE writes it for you. The program refuses a rule built against another
 * interface version before it touches any device.
 *
 * When the rule runs. A step is a cycle whose reply brought the robot's sensor group (types 3 to 6; a type from 7
 * up, which carries no reading the program knows, counts as a step too): the program then calls `step` for that
 * robot, encodes the speeds it returns and sends them at once. A robot whose group brought nothing (types 0 to 2, or
 * a reply cut short before it) is not stepped and keeps its speeds. With `--each` every robot
 * is steered by its own group; without it the rule runs for robot 0 alone and every block carries its speeds.
 * `step` runs on the control loop, between a reply and the command packet that answers it: it must return quickly
 * and must not block (no file, terminal or network I/O, no sleeping, no locks another thread may hold), or the
 * robots drive on their last speeds while it waits. It needs no dynamic memory: keep per-robot state in static
 * arrays indexed by `robot` (PROXSTEER_ROBOTS entries at most).
 *
 * Units. Readings are the raw counts of the wire (0 to 65535; the accelerometer signed, -32768 to 32767). A wheel
 * speed is in the command packet's units: cruise is 30, 0 stands, negative drives backwards; the wire carries
 * PROXSTEER_SPEED_MIN to PROXSTEER_SPEED_MAX, and a speed outside that range is clamped to it and counted.
 */
#ifndef PROXSTEER_RULE_H
#define PROXSTEER_RULE_H

#include <stddef.h> /* NULL for the optional hooks */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes. A rule's `version` must equal the program's. */
#define PROXSTEER_RULE_VERSION 1

#define PROXSTEER_ROBOTS 4         /* robot blocks in a command packet: robot indices 0 to 3 */
#define PROXSTEER_PROXIMITY 8      /* proximity sensors: 0 straight ahead, then clockwise at 45-degree steps */
#define PROXSTEER_GROUND 4         /* ground sensors, 0 the leftmost */
#define PROXSTEER_GROUPS 4         /* sensor groups of the reply, types 3 to 6: indices 0 to 3 of group_age_* */
#define PROXSTEER_SPEED_MIN (-63)  /* wheel-speed units: the wire keeps six bits of a negative speed's magnitude */
#define PROXSTEER_SPEED_MAX 127    /* and seven bits of a non-negative one */
#define PROXSTEER_CRUISE 30        /* the built-in rules' speed with nothing in sight */
#define PROXSTEER_NEVER UINT32_MAX /* a group age before that group ever arrived */

/* Proximity sensor indices, clockwise seen from above. */
enum proxsteer_proximity_sensor {
    PROXSTEER_AHEAD = 0,
    PROXSTEER_FRONT_RIGHT = 1,
    PROXSTEER_RIGHT = 2,
    PROXSTEER_BACK_RIGHT = 3,
    PROXSTEER_BACK = 4,
    PROXSTEER_BACK_LEFT = 5,
    PROXSTEER_LEFT = 6,
    PROXSTEER_FRONT_LEFT = 7
};

/* One robot's latest value of every reading, each kept from the last group that carried it. */
typedef struct proxsteer_readings {
    uint16_t proximity[PROXSTEER_PROXIMITY];         /* reflected infrared: larger is nearer; about 0 when clear */
    uint16_t proximity_ambient[PROXSTEER_PROXIMITY]; /* the same sensors with their emitters off */
    uint16_t ground[PROXSTEER_GROUND];               /* floor reflectance: lower is darker */
    uint16_t ground_ambient[PROXSTEER_GROUND];
    int16_t acc_x, acc_y, acc_z; /* accelerometer, raw signed counts */
    uint16_t battery;            /* raw counts */
    uint8_t selector, tv_remote, flags;
    uint8_t reserved0; /* zero */
    /* Age of each group, [0] for type 3 (proximity) to [3] for type 6: in this robot's steps since the group last
     * arrived (0: it arrived since the robot's last step, in this step's reply or in the reply to the packet that
     * carried the last step's speeds), and in milliseconds on the program clock, read once per exchange that
     * brought a group; PROXSTEER_NEVER in both before it first arrived. The program clock is the machine's
     * monotonic clock on the robots and the simulated time under proxsteer-sim (an exchange is 10 ms there), so
     * that a rule timed in milliseconds keeps its timing on the robots whatever their exchange rate. */
    uint32_t group_age_steps[PROXSTEER_GROUPS];
    uint32_t group_age_ms[PROXSTEER_GROUPS];
} proxsteer_readings;

/* What a step is given. Later versions only append fields; `size` says how many bytes the program filled. */
typedef struct proxsteer_step {
    uint32_t size;      /* sizeof(proxsteer_step) as the program was built */
    int32_t robot;      /* the robot's block index, 0 to PROXSTEER_ROBOTS - 1 */
    uint16_t address;   /* its radio address, as in its command block */
    uint16_t reserved0; /* zero */
    uint64_t step;      /* this robot's steps before this one: 0 in its first */
    int32_t last_right; /* the wheel speeds last sent in this robot's block (cruise before the first step) */
    int32_t last_left;
    proxsteer_readings readings;
} proxsteer_step;

/* What a step gives back: the robot's new wheel speeds. The program sets both to last_right and last_left
 * before the call, so a step that leaves them alone keeps the robot's speeds. */
typedef struct proxsteer_wheels {
    int32_t right;
    int32_t left;
} proxsteer_wheels;

/* What start is told: how many robots the rule will steer and their addresses. */
typedef struct proxsteer_start_info {
    uint32_t size;  /* sizeof(proxsteer_start_info) as the program was built */
    int32_t robots; /* 1 without --each (robot 0, whose speeds every block carries), else one per address */
    uint16_t address[PROXSTEER_ROBOTS]; /* robots 0 to robots - 1 */
} proxsteer_start_info;

typedef struct proxsteer_rule {
    uint32_t version; /* PROXSTEER_RULE_VERSION as the rule was built */
    const char* name; /* a short name for messages and the live view: printable ASCII */
    /* Optional (NULL: none). Called once before any device is touched. Return 0 to go on; anything else makes
     * the program refuse to start, naming the rule (exit status 2). */
    int32_t (*start)(const proxsteer_start_info* info);
    /* Required. One step of one robot: see above. */
    void (*step)(const proxsteer_step* step, proxsteer_wheels* wheels);
    /* Optional (NULL: none). Called once after the stop packet went out (or could not), before the program ends. */
    void (*stop)(void);
} proxsteer_rule;

/* The name of the function a rule's shared object exports. */
#define PROXSTEER_RULE_ENTRY_NAME "proxsteer_rule_entry"
typedef const proxsteer_rule* (*proxsteer_rule_entry_fn)(void);

#ifdef __cplusplus
#define PROXSTEER_RULE_LINKAGE extern "C"
#else
#define PROXSTEER_RULE_LINKAGE
#endif
#if defined(_WIN32)
#define PROXSTEER_RULE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define PROXSTEER_RULE_EXPORT __attribute__((visibility("default")))
#else
#define PROXSTEER_RULE_EXPORT
#endif

/* Defines the entry point of a rule's shared object: PROXSTEER_RULE_DEFINE("mine", NULL, my_step, NULL). */
#define PROXSTEER_RULE_DEFINE(name_, start_, step_, stop_)                                                             \
    PROXSTEER_RULE_LINKAGE PROXSTEER_RULE_EXPORT const proxsteer_rule* proxsteer_rule_entry(void)                      \
    {                                                                                                                  \
        static const proxsteer_rule rule = {PROXSTEER_RULE_VERSION, name_, start_, step_, stop_};                      \
        return &rule;                                                                                                  \
    }

#ifdef __cplusplus
}
#endif

#endif /* PROXSTEER_RULE_H */
