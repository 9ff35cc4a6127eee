#pragma once

// Included by the tests that read what an execute received (cpu::test::lastExecute): turns
// the CPU layer's input capture on for the whole test program, before any test runs.

#include <quarrow/platform/cpu/test_control.h>

namespace quarrow {
namespace test {

inline const bool kExecuteInputsCaptured = (cpu::test::captureExecuteInputs(true), true);

}  // namespace test
}  // namespace quarrow
