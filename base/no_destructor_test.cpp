/*
 * Checks that NoDestructor passes its arguments on, aligns the held value and never destroys it.
 */
#include <node/base/no_destructor.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace node::base {
namespace {

struct Counted {
  Counted(int* destroyed, std::string name) : destroyed(destroyed), name(std::move(name)) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  std::string name;
};

TEST(NoDestructor, BuildsFromTheArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<Counted> held(&destroyed, "held");
    EXPECT_EQ(held->name, "held");
    EXPECT_EQ((*held).destroyed, &destroyed);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(held.get()) % alignof(Counted), 0u);
  }
  // The holder's scope has ended here; a destructor run would have made the count 1.
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace node::base
