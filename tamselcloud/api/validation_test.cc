// The validators: the one rule, nested lists, absent records, the error records' texts.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tamselcloud/api/rules.h"
#include "tamselcloud/api/testdata/validation_holder.pb.h"
#include "tamselcloud/api/validation.h"

namespace tamselcloud::api::validation {
namespace {

// Checked while compiling: one listed type each from the login, stream and tag lists, then three
// types that no list holds.
static_assert(kHasValidator<peerv1::LoginRequest>);
static_assert(kHasValidator<peerv1::StreamResponse>);
static_assert(kHasValidator<tagv1::BaseTag>);
static_assert(!kHasValidator<peerv1::QuickAccess>);
static_assert(!kHasValidator<peerv1::UpdateMemberIPRequest>);
static_assert(!kHasValidator<devicev1::BaseDevice>);

constexpr const char* kShortVersion =
    "invalid LoginRequest.Version: value length must be at least 3 runes";

// Sets a name as well, so that tests can see that validation leaves other fields alone.
peerv1::LoginRequest Login(std::string version) {
  peerv1::LoginRequest m;
  m.set_name("pc");
  m.set_version(std::move(version));
  return m;
}

// One row of the table test. The message comes from a factory, so it is built when the test runs,
// and through the base class, so one table can mix message types.
struct Case {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* error;  // "" when the message passes
};

// Test names say which case failed; the record itself is not printable.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// M is given explicitly because it cannot be deduced from a lambda; that also lets the rows write
// `auto& m`. The returned factory owns a copy of `fill` and makes a fresh message on each call.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// The version rows pin down that length is counted in runes, not bytes: "版本" is six bytes but two
// runes and fails, while three stray bytes count one each and pass. The remaining rows hold nested
// or empty messages that no rule rejects.
const Case kCases[] = {
    {"VersionOfThree", Make<peerv1::LoginRequest>([](auto& m) { m = Login("1.0"); }), ""},
    {"VersionOfTwo", Make<peerv1::LoginRequest>([](auto& m) { m = Login("v1"); }), kShortVersion},
    {"VersionEmpty", Make<peerv1::LoginRequest>([](auto& m) { m = Login(""); }), kShortVersion},
    {"ThreeCjk", Make<peerv1::LoginRequest>([](auto& m) { m = Login("版本号"); }), ""},
    {"TwoCjk", Make<peerv1::LoginRequest>([](auto& m) { m = Login("版本"); }), kShortVersion},
    {"ThreeStrayBytes", Make<peerv1::LoginRequest>([](auto& m) { m = Login("\xff\xfe\x80"); }), ""},
    {"CutSequenceCountsPerByte", Make<peerv1::LoginRequest>([](auto& m) { m = Login("\xe7\x89"); }),
     kShortVersion},
    {"OnlineRoutesMembers", Make<peerv1::GetOnlineRoutesMemberResponse>([](auto& m) {
       // A filled element, an empty one and a route that is no valid CIDR: all pass, so this
       // message type puts no demand on them.
       m.add_nodeonlinemembers()->mutable_members()->set_ip("10.0.0.1");
       m.add_nodeonlinemembers();
       m.add_routemembers()->set_routecidr("bad");
       m.add_relays("r");
     }),
     ""},
    {"OneNodeOnlineMember",
     Make<peerv1::GetOnlineRoutesMemberResponse>([](auto& m) { m.add_nodeonlinemembers(); }), ""},
    {"GetResponseWithTags", Make<peerv1::GetResponse>([](auto& m) { m.add_tags()->set_name(""); }),
     ""},
    {"PushWithContent", Make<peerv1::StreamResponse>([](auto& m) {
       m.add_frpc_configs();
       m.set_eventtype(static_cast<peerv1::EventType>(42));
     }),
     ""},
    {"TagListWithEmptyElement", Make<tagv1::ListResponse>([](auto& m) { m.add_tags(); }), ""},
    {"NetworkByUUID", Make<peerv1::GetNetworkByUUIDResponse>([](auto& m) { m.mutable_network(); }),
     ""},
};

class ValidatorTest : public ::testing::TestWithParam<Case> {};

// Uses the descriptor-based functions, since a row gives only a Message. Both modes must agree on
// whether the message passes.
TEST_P(ValidatorTest, ValidateAndValidateAllAgree) {
  auto m = GetParam().make();
  const std::string want = GetParam().error;
  auto first = ValidateMessage(*m);
  auto all = ValidateAllMessage(*m);
  if (want.empty()) {
    // The streamed text is evaluated only when the expectation fails, and then the pointer is not
    // null.
    EXPECT_EQ(first, nullptr) << first->Error();
    EXPECT_EQ(all, nullptr) << all->Error();
    return;
  }
  // ASSERT rather than EXPECT, because the lines below dereference both results.
  ASSERT_NE(first, nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(first->Error(), want);
  // The one violation, alone in the multi-error, which reads the same.
  ASSERT_EQ(all->AllErrors().size(), 1u);
  EXPECT_EQ(all->AllErrors()[0]->Error(), want);
  // A single entry is joined without a separator, so the list prints exactly as its one violation.
  EXPECT_EQ(all->Error(), want);
}

// Row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Rules, ValidatorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Validation, ViolationRecordMembers) {
  auto login = Login("v1");
  auto err = Validate(login);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Field(), "Version");
  EXPECT_EQ(err->Reason(), "value length must be at least 3 runes");
  EXPECT_EQ(err->Cause(), nullptr);
  EXPECT_FALSE(err->Key());
  EXPECT_EQ(err->ErrorName(), "LoginRequestValidationError");
  // Takes the pointer overload, where the call above took the reference one.
  auto all = ValidateAll(&login);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->ErrorName(), "LoginRequestMultiError");
  // Validators leave the record as it was.
  EXPECT_EQ(login.version(), "v1");
  EXPECT_EQ(login.name(), "pc");
}

TEST(Validation, AbsentRecordsPass) {
  // The casts supply M; a bare nullptr gives the template nothing to deduce it from.
  EXPECT_EQ(Validate(static_cast<const peerv1::LoginRequest*>(nullptr)), nullptr);
  EXPECT_EQ(ValidateAll(static_cast<const peerv1::LoginRequest*>(nullptr)), nullptr);
  EXPECT_EQ(Validate(static_cast<const tagv1::ListResponse*>(nullptr)), nullptr);
}

TEST(Validation, OnlyTheListedTypesHaveValidators) {
  int peer = 0, tag = 0;
  // Counts the vector rather than the set, so a type listed twice would also upset the totals.
  // Adding or removing a listed type means changing 41 or 11 below.
  for (const auto* d : ValidatedDescriptors()) {
    EXPECT_TRUE(HasValidator(d));
    (d->file()->package() == "peer.service.v1" ? peer : tag)++;
  }
  EXPECT_EQ(peer, 41);
  EXPECT_EQ(tag, 11);
  EXPECT_FALSE(HasValidator(peerv1::NetWorkConfigCommand::descriptor()));
  EXPECT_FALSE(HasValidator(peerv1::UpdateMemberIPRequest::descriptor()));
  // No validator: even its annotated rules are the service's to check.
  EXPECT_EQ(ValidateMessage(peerv1::UpdateMemberIPRequest()), nullptr);
}

// The schemas put no rule below another validated message, so the descent is shown with a test
// message that holds LoginRequest as a field, a list, a map and, one level down, itself.
TEST(Validation, NestedFailuresNameTheirPlace) {
  tamselcloud::api::testdata::Holder holder;
  holder.mutable_login()->set_version("v1");
  // Element 0 has three runes and passes, element 1 has one and fails, so the report must name
  // index 1 and not simply the first element.
  holder.add_logins()->set_version("1.0");
  holder.add_logins()->set_version("x");
  (*holder.mutable_login_by_name())["c"].set_version("");
  (*holder.mutable_login_by_name())["a"].set_version("fine");
  (*holder.mutable_login_by_name())["b"].set_version("no");
  // Reaches the same rule through two holders, which gives a cause within a cause.
  holder.mutable_inner()->mutable_login()->set_version("");
  // A copy, so that Holder counts as validated in this test alone; the set behind ValidatedTypes
  // is shared and const.
  TypeSet validated = ValidatedTypes();
  validated.insert(holder.GetDescriptor());

  const std::string nested = " embedded message failed validation | caused by: ";
  const std::string login = std::string(kShortVersion);
  // Login fails first in the walk, so the later failures in the list, the map and the inner holder
  // are not reported here.
  auto first = ValidateMessage(holder, validated);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Field(), "Login");
  EXPECT_EQ(first->Reason(), "embedded message failed validation");
  ASSERT_NE(first->Cause(), nullptr);
  // In first-failure mode the cause is the nested violation itself, with no list around it.
  EXPECT_EQ(first->Cause()->ErrorName(), "LoginRequestValidationError");
  EXPECT_EQ(first->Error(), "invalid Holder.Login:" + nested + login);

  auto all = ValidateAllMessage(holder, validated);
  ASSERT_NE(all, nullptr);
  // Field order, with map entries by key: the keys went in as c, a, b, "a" passes with four runes,
  // and b comes before c. The Inner text nests twice, as its cause is a list holding the inner
  // holder's Login failure, and a list of one prints as its entry.
  const std::string want[] = {
      "invalid Holder.Login:" + nested + login,
      "invalid Holder.Logins[1]:" + nested + login,
      "invalid Holder.LoginByName[b]:" + nested + login,
      "invalid Holder.LoginByName[c]:" + nested + login,
      "invalid Holder.Inner:" + nested + "invalid Holder.Login:" + nested + login,
  };
  // Asserted before the loop, which indexes AllErrors by the length of `want`.
  ASSERT_EQ(all->AllErrors().size(), std::size(want));
  std::string joined;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(all->AllErrors()[i]->Error(), want[i]);
    joined += (i == 0 ? "" : "; ") + want[i];
  }
  EXPECT_EQ(all->Error(), joined);
  // ValidateAll's causes are the nested multi-errors.
  const auto* cause = static_cast<const ValidationError&>(*all->AllErrors()[0]).Cause();
  // The cast above it is needed because Failure itself has no Cause(); the entries of a walk are
  // ValidationError records.
  EXPECT_EQ(cause->ErrorName(), "LoginRequestMultiError");

  // Without the holder among the validated types nothing is checked.
  EXPECT_EQ(ValidateMessage(holder), nullptr);
}

// Records are built by hand here, which tests the texts apart from the walk and covers the key
// form, as Check leaves the key flag false.
TEST(Validation, NestedAndKeyTexts) {
  auto inner = std::make_shared<ValidationError>("LoginRequest", "Version", "too short");
  ValidationError nested("GetOnlineRoutesMemberResponse", "NodeOnlineMembers[0]",
                         "embedded message failed validation", inner);
  EXPECT_EQ(nested.Error(),
            "invalid GetOnlineRoutesMemberResponse.NodeOnlineMembers[0]: embedded message failed "
            "validation | caused by: invalid LoginRequest.Version: too short");
  // Compares addresses: the record shares the cause it was given instead of copying it.
  EXPECT_EQ(nested.Cause(), inner.get());
  EXPECT_EQ(nested.ErrorName(), "GetOnlineRoutesMemberResponseValidationError");

  ValidationError key("GetNetworkMapResponse", "Members", "bad", nullptr, true);
  EXPECT_EQ(key.Error(), "invalid key for GetNetworkMapResponse.Members: bad");

  // Reuses `inner`, which is also the cause of `nested`; shared ownership allows one failure in
  // several records.
  MultiError two("LoginRequest",
                 {inner, std::make_shared<ValidationError>("LoginRequest", "Mac", "x")});
  EXPECT_EQ(two.Error(), "invalid LoginRequest.Version: too short; invalid LoginRequest.Mac: x");
  EXPECT_EQ(two.AllErrors().size(), 2u);
}

TEST(Validation, MemberNamesAndRuneCounts) {
  // Underscores vanish and the letter after one is raised, as is a letter after a digit: "p2p_id"
  // gives "P2PId". Capitals already present stay, so "NetWorkUID" is unchanged.
  const std::pair<const char*, const char*> names[] = {
      {"version", "Version"},
      {"p2p_id", "P2PId"},
      {"network_uid", "NetworkUid"},
      {"log_record_id", "LogRecordId"},
      {"routeCIDR", "RouteCIDR"},
      {"memberIP", "MemberIP"},
      {"NetWorkUID", "NetWorkUID"},
      {"EventType", "EventType"},
      {"nodeOnlineMembers", "NodeOnlineMembers"},
      {"enable_http2", "EnableHttp2"},
  };
  for (const auto& [field, member] : names) EXPECT_EQ(MemberName(field), member) << field;

  // A well-formed sequence is one rune, such as the four bytes F0 9F 98 80. Bytes that form no
  // valid UTF-8 count one each: the cut E7 89 gives 2, the overlong C0 AF 2, the surrogate ED A0
  // 80 3, and F4 90 80 80, beyond the last code point, 4.
  const std::pair<const char*, std::size_t> runes[] = {
      {"", 0},         {"abc", 3},          {"版本号", 3}, {"\xf0\x9f\x98\x80", 1}, {"\xe7\x89", 2},
      {"\xc0\xaf", 2}, {"\xed\xa0\x80", 3}, {"a\x80z", 3}, {"\xf4\x90\x80\x80", 4},
  };
  for (const auto& [text, count] : runes) EXPECT_EQ(RuneCount(text), count) << text;
}

}  // namespace
}  // namespace tamselcloud::api::validation
