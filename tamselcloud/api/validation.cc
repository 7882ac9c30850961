/*
 * Walks a protobuf message by reflection and turns broken field rules into failure records. The
 * public entry points run Check on the root; Check tests a message's fields and calls CheckNested
 * for the messages below it, which calls Check again, so the two recurse together. The set of
 * validated types is handed down unchanged and decides at each level whether a message is looked
 * at. The `all` flag selects between stopping at the first failure and collecting them, and it
 * also shapes the causes of nested failures. The one shared state is the default type set, built
 * on first use and constant afterwards.
 */
#include "tamselcloud/api/validation.h"

#include <algorithm>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "tamselcloud/api/rules.h"

namespace tamselcloud::api::validation {

ValidationError::ValidationError(std::string message, std::string field, std::string reason,
                                 std::shared_ptr<const Failure> cause, bool key)
    : message_(std::move(message)),
      field_(std::move(field)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      key_(key) {}

// Recurses through the causes, so a failure two levels down prints two " | caused by: " parts,
// outermost message first.
std::string ValidationError::Error() const {
  std::string out = "invalid ";
  if (key_) out += "key for ";
  out += message_ + "." + field_ + ": " + reason_;
  if (cause_) out += " | caused by: " + cause_->Error();
  return out;
}

MultiError::MultiError(std::string message, std::vector<std::shared_ptr<const Failure>> errors)
    : message_(std::move(message)), errors_(std::move(errors)) {}

std::string MultiError::Error() const {
  std::string out;
  for (const auto& e : errors_) {
    if (!out.empty()) out += "; ";
    out += e->Error();
  }
  return out;
}

// Built once, on the first call. Types are matched by descriptor address, which works because a
// generated type has a single descriptor; a descriptor of the same name from another pool would
// not be found.
const TypeSet& ValidatedTypes() {
  static const TypeSet validated = [] {
    auto list = ValidatedDescriptors();
    return TypeSet(list.begin(), list.end());
  }();
  return validated;
}

bool HasValidator(const google::protobuf::Descriptor* type) {
  return ValidatedTypes().contains(type);
}

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Failures = std::vector<std::shared_ptr<const Failure>>;

// Declared ahead because CheckNested and Check call each other.
Failures Check(const Message& message, bool all, const TypeSet& validated);

// Runs the nested validator of `element` and, when it fails, records the holder's violation.
// Returns true when the walk is to stop (first failure with `all` false).
bool CheckNested(const Message& holder, const Message& element, std::string field, bool all,
                 const TypeSet& validated, Failures& out) {
  Failures nested = Check(element, all, validated);
  if (nested.empty()) return false;
  std::shared_ptr<const Failure> cause;
  // With `all` the nested list may hold several failures and is wrapped under the element's name.
  // Otherwise Check stopped at its first failure, so front() is the only one.
  if (all) {
    cause = std::make_shared<MultiError>(element.GetDescriptor()->name(), std::move(nested));
  } else {
    cause = std::move(nested.front());
  }
  out.push_back(std::make_shared<ValidationError>(holder.GetDescriptor()->name(), std::move(field),
                                                  "embedded message failed validation",
                                                  std::move(cause)));
  return !all;
}

// Every field's rule, then its nested messages, in declaration order. Stops at the first
// failure unless `all`.
Failures Check(const Message& message, bool all, const TypeSet& validated) {
  Failures out;
  const auto* type = message.GetDescriptor();
  // Applies to the root as well: a message whose type is not in the set passes with no field
  // examined.
  if (!validated.contains(type)) return out;
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor& field = *type->field(i);
    const std::string member = MemberName(field.name());
    // A failed rule does not end the work on this field: with `all`, its nested messages are still
    // visited below.
    if (auto reason = CheckFieldRule(message, field)) {
      out.push_back(std::make_shared<ValidationError>(type->name(), member, std::move(*reason)));
      if (!all) return out;
    }
    if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Maps are tested first because protobuf also reports a map field as repeated; in the repeated
    // branch, its entries would be treated as plain elements.
    if (field.is_map()) {
      const FieldDescriptor* key_field = field.message_type()->map_key();
      const FieldDescriptor* value_field = field.message_type()->map_value();
      if (value_field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
          !validated.contains(value_field->message_type()))
        continue;
      // Entries in key order, so that a failure report does not depend on hashing.
      std::vector<std::pair<std::string, const Message*>> entries;
      for (int j = 0; j < reflection->FieldSize(message, &field); ++j) {
        const Message& entry = reflection->GetRepeatedMessage(message, &field, j);
        const auto* er = entry.GetReflection();
        // Reads the key as a string, so a map with validated message values must have string keys.
        // The value is kept as a pointer into `message`, which outlives the walk.
        entries.emplace_back(er->GetString(entry, key_field), &er->GetMessage(entry, value_field));
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, value] : entries) {
        if (CheckNested(message, *value, member + "[" + key + "]", all, validated, out)) return out;
      }
    } else if (!validated.contains(field.message_type())) {
      continue;
    } else if (field.is_repeated()) {
      for (int j = 0; j < reflection->FieldSize(message, &field); ++j) {
        const Message& element = reflection->GetRepeatedMessage(message, &field, j);
        if (CheckNested(message, element, member + "[" + std::to_string(j) + "]", all, validated,
                        out))
          return out;
      }
    } else if (reflection->HasField(message, &field)) {
      if (CheckNested(message, reflection->GetMessage(message, &field), member, all, validated,
                      out))
        return out;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const ValidationError> ValidateMessage(const google::protobuf::Message& message,
                                                       const TypeSet& validated) {
  Failures failures = Check(message, false, validated);
  if (failures.empty()) return nullptr;
  // The cast holds because Check puts only ValidationError records into its own list; a MultiError
  // occurs there just as a cause.
  return std::static_pointer_cast<const ValidationError>(failures.front());
}

std::shared_ptr<const MultiError> ValidateAllMessage(const google::protobuf::Message& message,
                                                     const TypeSet& validated) {
  Failures failures = Check(message, true, validated);
  if (failures.empty()) return nullptr;
  // Named after the root message; nested messages contribute their own names through the causes.
  return std::make_shared<MultiError>(message.GetDescriptor()->name(), std::move(failures));
}

std::shared_ptr<const ValidationError> ValidateMessage(const google::protobuf::Message& message) {
  return ValidateMessage(message, ValidatedTypes());
}

std::shared_ptr<const MultiError> ValidateAllMessage(const google::protobuf::Message& message) {
  return ValidateAllMessage(message, ValidatedTypes());
}

}  // namespace tamselcloud::api::validation
