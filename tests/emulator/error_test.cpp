// SPDX-License-Identifier: MIT
// The tools' status tables: every kind of error has its row, in order, and a main's table gives each kind its own
// status.
#include <gtest/gtest.h>

#include "error.h"

namespace {

using Kind = tool::Error::Kind;

// A table as a main writes one: statuses told apart by kind.
constexpr tool::StatusTable table = {{
    {Kind::Usage, 2},
    {Kind::Input, 2},
    {Kind::Output, 2},
    {Kind::Write, 4},
    {Kind::Setup, 125},
    {Kind::Launch, 3},
}};
static_assert(tool::completeTable(table));

TEST(StatusTable, EachKindGetsItsOwnRowsStatus)
{
    const std::pair<Kind, int> want[] = {{Kind::Usage, 2}, {Kind::Input, 2},   {Kind::Output, 2},
                                         {Kind::Write, 4}, {Kind::Setup, 125}, {Kind::Launch, 3}};
    for (const auto& [kind, status] : want) {
        const tool::Error error(kind, "what happened");
        EXPECT_EQ(tool::statusFor(table, error.kind()), status) << "kind " << static_cast<int>(kind);
    }
}

TEST(StatusTable, ATableWithARowMissingOrOutOfOrderIsNotComplete)
{
    tool::StatusTable swapped = table;
    std::swap(swapped[3], swapped[4]);
    EXPECT_FALSE(tool::completeTable(swapped)) << "rows out of order would give a kind another kind's status";
    tool::StatusTable twice = table;
    twice[5] = {Kind::Setup, 125};
    EXPECT_FALSE(tool::completeTable(twice)) << "a kind twice leaves another without a row";
}

} // namespace
