/*
 * Stores whole messages against a byte budget and joins them into one text on request.
 */
#include <node/config/unmarshal_errors.h>

#include <utility>

namespace node::config {

void UnmarshalErrors::Keep(std::string message) {
  if (!shown_.empty() && bytes_ + message.size() > kShownBytes) {
    // Add calls Keep only while this is 0, so 1 counts the refused message and keeps later ones,
    // even short ones, from being formed.
    left_out_ = 1;
    return;
  }
  bytes_ += message.size();
  shown_.push_back(std::move(message));
}

std::string UnmarshalErrors::Text() const {
  std::string text = "yaml: unmarshal errors:";
  text.reserve(text.size() + bytes_ + 3 * shown_.size() + 40);
  for (const std::string& message : shown_) {
    text += "\n  ";
    text += message;
  }
  if (left_out_ != 0) {
    text += "\n  ... and ";
    text += std::to_string(left_out_);
    text += left_out_ == 1 ? " more error" : " more errors";
  }
  return text;
}

}  // namespace node::config
