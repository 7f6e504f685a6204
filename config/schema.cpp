#include <node/config/schema.h>

namespace node::config {
namespace {

const Field kVelomarFields[] = {
    {.key = "swarmKey",
     .kind = FieldKind::kText,
     .secret = true,
     .text = [](Config& c) -> std::string& { return c.Velomar.SwarmKey; }},
};

const Field kGrpcServerFields[] = {
    {.key = "listenAddrs",
     .kind = FieldKind::kTextList,
     .list = [](Config& c) -> std::vector<std::string>& { return c.GrpcServer.ListenAddrs; }},
};

const Section kVelomar{"config.Velomar", kVelomarFields};
const Section kGrpcServer{"config.GrpcServer", kGrpcServerFields};

const Field kRecordFields[] = {
    {.key = "velomar", .kind = FieldKind::kSection, .section = &kVelomar},
    {.key = "grpcServer", .kind = FieldKind::kSection, .section = &kGrpcServer},
};

const Section kRecord{"config.Config", kRecordFields};

bool HasSecretKey(const Section& section, std::string_view key) {
  for (const Field& field : section.fields) {
    if (field.secret && field.key == key) return true;
    if (field.kind == FieldKind::kSection && HasSecretKey(*field.section, key)) return true;
  }
  return false;
}

}  // namespace

const Field* Section::Find(std::string_view key) const {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

const Section& RecordSection() { return kRecord; }

bool IsSecretKey(std::string_view key) { return HasSecretKey(kRecord, key); }

}  // namespace node::config
