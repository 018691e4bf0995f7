#include <gtest/gtest.h>
#include "window_fixture.hpp"
using orvane::testing::Window;
namespace {
orvane::Task<> caps(orvane::OrvaneController* c) {
  try {
    const orvane::Value answer = co_await c->mediaChannel.invoke("capabilities");
    c->mediaCapabilities = orvane::jsonMap(&answer);
  } catch (...) {
    fprintf(stderr, "caps failed: %s\n", platform::ui::describe(std::current_exception()).c_str());
  }
}
orvane::Task<> call(orvane::OrvaneController* c) {
  try {
    auto m = co_await c->call("setUILanguage");
  } catch (...) {
    fprintf(stderr, "call failed: %s\n", platform::ui::describe(std::current_exception()).c_str());
  }
}
}
TEST(Probe, Steps) {
  Window w;
  fprintf(stderr, "caps\n");
  tarnwell::qt_test::wait_for(caps(&w.c()));
  fprintf(stderr, "call\n");
  tarnwell::qt_test::wait_for(call(&w.c()));
  fprintf(stderr, "done\n");
}
