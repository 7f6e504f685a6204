// Code that must not compile against the installed headers, one case per MISUSE
// value (expect_errors.cmake compiles each and checks the compiler's reason). With
// MISUSE 0 it is the same code done right, which must compile.
#include <node/app/app.h>
#include <node/app/logger/log.h>

#include <cstdint>

namespace {

enum class Color { kRed };

[[maybe_unused]] void Fields() {
  const node::logger::Logger log = node::logger::NewNamed("misuse");
#if MISUSE == 0
  log.Info("right", {node::logger::Int("i", -1), node::logger::Int("u32", std::uint32_t{7}),
                     node::logger::Uint("u", 5u), node::logger::Bool("b", true),
                     node::logger::Float("f", 2.9)});
#elif MISUSE == 1
  log.Info("x", {node::logger::Uint("u", -1)});
#elif MISUSE == 2
  log.Info("x", {node::logger::Int("i", 2.9)});
#elif MISUSE == 3
  log.Info("x", {node::logger::Int("i", true)});
#elif MISUSE == 4
  log.Info("x", {node::logger::Int("i", std::uint64_t{1})});
#elif MISUSE == 5
  log.Info("x", {node::logger::Int("i", 'c')});
#elif MISUSE == 6
  log.Info("x", {node::logger::Int("i", Color::kRed)});
#endif
}

}  // namespace
