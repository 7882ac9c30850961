// Validators of the cloud messages: Validate reports the first rule violation of a message,
// ValidateAll every one. Only the message types listed in validated_messages.h have them
// (41 of the peer messages, all 11 tag messages); calling either on another type does not
// compile. An absent message (nullptr) always validates.
//
// A violation names the message and the field at fault, in the service's member spelling
// ("Version", "NodeOnlineMembers[0]"), and prints as
//   invalid LoginRequest.Version: value length must be at least 3 runes
// A nested message that fails makes its holder fail with the reason "embedded message failed
// validation" and the nested failure as the cause (" | caused by: <its text>").
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <google/protobuf/message.h>

#include "tamselcloud/api/validated_messages.h"

namespace tamselcloud::api::validation {

// What a validator reports: one violation or a list of them.
class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string Error() const = 0;
  // The record's name: the message's name plus "ValidationError" or "MultiError".
  virtual std::string ErrorName() const = 0;
};

// One rule violation of one field.
class ValidationError final : public Failure {
 public:
  ValidationError(std::string message, std::string field, std::string reason,
                  std::shared_ptr<const Failure> cause = nullptr, bool key = false);

  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  // The nested message's failure, or nullptr.
  const Failure* Cause() const { return cause_.get(); }
  // True when a map key, not its value, is at fault.
  bool Key() const { return key_; }

  std::string ErrorName() const override { return message_ + "ValidationError"; }
  // "invalid [key for ]<Message>.<field>: <reason>[ | caused by: <cause>]"
  std::string Error() const override;

 private:
  std::string message_;
  std::string field_;
  std::string reason_;
  std::shared_ptr<const Failure> cause_;
  bool key_;
};

// Every violation ValidateAll found, in field order.
class MultiError final : public Failure {
 public:
  MultiError(std::string message, std::vector<std::shared_ptr<const Failure>> errors);

  const std::vector<std::shared_ptr<const Failure>>& AllErrors() const { return errors_; }
  std::string ErrorName() const override { return message_ + "MultiError"; }
  // The texts of AllErrors joined by "; ".
  std::string Error() const override;

 private:
  std::string message_;
  std::vector<std::shared_ptr<const Failure>> errors_;
};

// By descriptor, for code that holds messages as google::protobuf::Message. A type without a
// validator has no rules and nothing nested is checked: it always passes.
bool HasValidator(const google::protobuf::Descriptor* type);
std::shared_ptr<const ValidationError> ValidateMessage(const google::protobuf::Message& message);
std::shared_ptr<const MultiError> ValidateAllMessage(const google::protobuf::Message& message);

// The same walk with another set of types counted as validated (the tests add messages of their
// own that hold the rule-carrying ones).
using TypeSet = std::unordered_set<const google::protobuf::Descriptor*>;
const TypeSet& ValidatedTypes();
std::shared_ptr<const ValidationError> ValidateMessage(const google::protobuf::Message& message,
                                                       const TypeSet& validated);
std::shared_ptr<const MultiError> ValidateAllMessage(const google::protobuf::Message& message,
                                                     const TypeSet& validated);

// nullptr when the message passes.
template <class M>
requires kHasValidator<M> std::shared_ptr<const ValidationError> Validate(const M* message) {
  return message == nullptr ? nullptr : ValidateMessage(*message);
}
template <class M>
requires kHasValidator<M> std::shared_ptr<const MultiError> ValidateAll(const M* message) {
  return message == nullptr ? nullptr : ValidateAllMessage(*message);
}
template <class M>
requires kHasValidator<M> std::shared_ptr<const ValidationError> Validate(const M& message) {
  return ValidateMessage(message);
}
template <class M>
requires kHasValidator<M> std::shared_ptr<const MultiError> ValidateAll(const M& message) {
  return ValidateAllMessage(message);
}

}  // namespace tamselcloud::api::validation
