// The live properties the display-synchronised AMS chips (TCS3720, TMD3733) take through their
// engine, for the tests each chip runs on its own fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/orv_err.h"
#include "registry/orv_registry_node.h"

namespace orv::test {

// A live value that does not parse leaves each engine setting as a value before left it: for each
// property, the value set under `device_path` (or its "als" child), then "cloudy". `node(path)`
// finds a registry node, `on_device(fn)` runs fn with the device on the driver's context after
// what was posted to it.
template <class Device, class NodeFn, class OnDeviceFn>
void ExpectBadLiveValuesLeaveTheOldOnes(const std::string& device_path, NodeFn node, OnDeviceFn on_device) {
  struct Case {
    const char* child;
    const char* prop;
    const char* value;
    double (*get)(const Device& d);
    double expected;
  } const cases[] = {
      {"", "anti_aliasing", "1", [](const Device& d) { return static_cast<double>(d.anti_aliasing()); }, 1.0},
      {"", "is_fac_cal", "1", [](const Device& d) { return static_cast<double>(d.is_fac_cal()); }, 1.0},
      {"als", "gain_override", "5", [](const Device& d) { return static_cast<double>(d.gain_override()); }, 5.0},
      {"als", "lux_overwrite", "2", [](const Device& d) { return double{d.lux_overwrite()}; }, 2.0},
      {"als", "lux_scale", "4", [](const Device& d) { return double{d.lux_scale()}; }, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prop);
    const std::string path = device_path + (c.child[0] != '\0' ? "/" : "") + c.child;
    for (const char* value : {c.value, "cloudy"}) {
      ASSERT_EQ(node(path.c_str())->SetProp(c.prop, value, true), kOrvErrNone);
      on_device([&](Device& d) { EXPECT_EQ(c.get(d), c.expected) << value; });
    }
  }
}

}  // namespace orv::test
