// Compiled, never run: every line marked "warns" drops an outcome that the caller
// must look at, and the compiler has to say so. The unmarked lines must stay quiet.
#include <node/app/app.h>
#include <node/app/logger/log.h>
#include <node/app/watchdog.h>
#include <node/base/context.h>
#include <node/base/error.h>
#include <node/base/exit_deadline.h>
#include <node/config/config.h>

void DropOutcomes(node::app::App& app, node::app::ComponentRunnable& c) {
  const node::base::Context ctx = node::base::Context::Background();
  app.Start(ctx);                                                    // warns
  app.Close(ctx);                                                    // warns
  c.Init(ctx, app);                                                  // warns
  c.Run(ctx);                                                        // warns
  c.Close(ctx);                                                      // warns
  node::base::Errorf("lost %d", 1);                                  // warns
  node::config::NewFromFile("etc/config.yml");                       // warns
  node::base::WithDeadline(ctx, node::base::Context::Clock::now());  // warns
  app.StartStat();                                                   // warns
  ctx.Done();                                                        // warns
  node::logger::NewNamed("lost");                                    // warns
  node::base::ExitDeadline::Arm(std::chrono::seconds(1), "lost\n");  // warns
  node::app::Watchdog::Arm();                                        // warns
  app.Register(c);
  app.MustComponent("config");
  static_cast<void>(app.Start(ctx));
}
