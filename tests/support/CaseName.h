#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavro::test {

// CaseName names each row of a parameterised test after its `name` field.
struct CaseName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

} // namespace tavro::test
