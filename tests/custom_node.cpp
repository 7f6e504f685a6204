// A node of its own on node::Main: two runnable components, "first" and "second",
// that log each operation on the logger "custom". CUSTOM_FAIL="<op>:<name>" makes
// that operation fail with "<name> <op> failed"; CUSTOM_THROW="<op>:<name>" makes it
// throw std::runtime_error("<name> <op> threw") instead. CUSTOM_NULL passes a null
// component after "first". CUSTOM_MISUSE: "config" names the second component
// "config"; "twice" calls Main from a second thread as well; "new" first asks for
// more memory than there is, in a try block, and prints "caught bad_alloc" when the
// program's own std::bad_alloc reaches it.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <node/app/component.h>
#include <node/app/logger/log.h>
#include <node/main.h>

namespace custom {
namespace {

const node::logger::Logger log = node::logger::NewNamed("custom");

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

class Step : public node::app::ComponentRunnable {
 public:
  explicit Step(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  node::base::Error Init(node::base::Context, node::app::App&) override { return Do("init"); }
  node::base::Error Run(node::base::Context) override { return Do("run"); }
  node::base::Error Close(node::base::Context) override { return Do("close"); }

 private:
  node::base::Error Do(const std::string& op) {
    log.Info(op + " " + name_);
    const std::string which = op + ":" + name_;
    if (Env("CUSTOM_THROW") == which) throw std::runtime_error(name_ + " " + op + " threw");
    if (Env("CUSTOM_FAIL") == which) return node::base::Error(name_ + " " + op + " failed");
    return {};
  }

  const std::string name_;
};

}  // namespace
}  // namespace custom

int main(int argc, char** argv) {
  const std::string misuse = custom::Env("CUSTOM_MISUSE");
  if (misuse == "new") {
    try {
      // 16 TiB, more than the address space a test runs in.
      volatile std::size_t size = std::size_t{1} << 44;
      [[maybe_unused]] static char* volatile kept;
      kept = new char[size];
    } catch (const std::bad_alloc&) {
      std::printf("caught bad_alloc\n");
      std::fflush(stdout);
    }
  }
  custom::Step first("first"), second(misuse == "config" ? "config" : "second");
  if (std::getenv("CUSTOM_NULL") != nullptr) return node::Main(argc, argv, {&first, nullptr});
  if (misuse == "twice") {
    std::thread([&] { node::Main(argc, argv, {&first}); }).detach();
  }
  return node::Main(argc, argv, {&first, &second});
}
