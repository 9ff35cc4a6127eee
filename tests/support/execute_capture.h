#pragma once

// Included by the tests that read what an execute received (cpu::test::lastExecute): turns
// the CPU layer's input capture on for the whole test program, before any test runs.

#include <quarrow/platform/cpu/test_control.h>

namespace quarrow {
namespace test {

// One per test file that includes this, constructed before main like any namespace-scope
// object of its file.
static const struct ExecuteInputsCaptured {
    ExecuteInputsCaptured() { cpu::test::captureExecuteInputs(true); }
} kExecuteInputsCaptured;

}  // namespace test
}  // namespace quarrow
