#pragma once
// Rows of parameterized tests' tables that carry a `name`: the name is the
// test's name (`byName`, the last argument of INSTANTIATE_TEST_SUITE_P) and
// what GoogleTest prints for the row in messages and test listings
// (`PrintTo`). Rows declared in an unnamed namespace bring PrintTo in with
// `using relay_test::PrintTo;` there, where GoogleTest's lookup finds it.

#include <ostream>

namespace relay_test {

template <class Row>
requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

inline constexpr auto byName = [](const auto& info) { return info.param.name; };

}  // namespace relay_test
