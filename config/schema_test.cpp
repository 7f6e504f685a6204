#include <node/config/schema.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace node::config {
namespace {

// Walks every table: keys are unique within a section (a repeated row would never be
// reached), each row of a kind has what that kind needs, and no two rows fill the
// same member.
void CheckSection(const Section& section, Config& record, std::set<const void*>& members) {
  std::set<std::string_view> keys;
  for (const Field& field : section.fields) {
    EXPECT_TRUE(keys.insert(field.key).second) << section.type_name << ": " << field.key;
    EXPECT_EQ(section.Find(field.key), &field);
    switch (field.kind) {
      case FieldKind::kText:
        ASSERT_NE(field.text, nullptr) << field.key;
        EXPECT_TRUE(members.insert(&field.text(record)).second) << field.key;
        break;
      case FieldKind::kTextList:
        ASSERT_NE(field.list, nullptr) << field.key;
        EXPECT_TRUE(members.insert(&field.list(record)).second) << field.key;
        break;
      case FieldKind::kSection:
        ASSERT_NE(field.section, nullptr) << field.key;
        EXPECT_FALSE(field.secret) << field.key;
        CheckSection(*field.section, record, members);
        break;
    }
  }
}

TEST(SchemaTest, EveryRowReachesItsOwnMember) {
  Config record;
  std::set<const void*> members;
  CheckSection(RecordSection(), record, members);
  EXPECT_EQ(RecordSection().Find("grpcserver"), nullptr);
  EXPECT_TRUE(IsSecretKey("swarmKey"));
  EXPECT_FALSE(IsSecretKey("listenAddrs"));
}

}  // namespace
}  // namespace node::config
