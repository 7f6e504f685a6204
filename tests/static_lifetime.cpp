// A container started from a static constructor, before main, and closed from a
// static destructor, after main returned, logging through a module logger of its
// own: every entry is written and the program ends with status 0.
#include <node/app/app.h>
#include <node/app/logger/log.h>
#include <node/base/context.h>

namespace {

constinit const node::logger::ModuleLogger log("lifetime");

class Early {
 public:
  Early() {
    log->Info("before main");
    if (app_.Start(node::base::Context::Background())) log->Error("start failed");
  }
  ~Early() {
    if (app_.Close(node::base::Context::Background())) log->Error("close failed");
    log->Info("after main");
  }

 private:
  node::app::App app_;
};

const Early early;

}  // namespace

int main() { log->Info("main"); }
