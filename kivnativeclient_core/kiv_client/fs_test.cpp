/*
 * Checks how the client's lookup turns a backend status answer into a path status, and which
 * backend requests mkdir sends in which order. The lookup tests script a single answer or error in
 * a fake backend and compare what the client makes of it. The mkdir tests run against an in-memory
 * fake with a flat bucket "f" and a hierarchical bucket "h", then read back the recorded calls and
 * stored markers. Both fixtures build a new backend and client in SetUp and close the client in
 * TearDown, so nothing carries over between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
using test_support::FakeUniClient;
using test_support::make_client;

// Answers get_file_status with a scripted status or error, as a backend that
// answers for a marker or a key under the path would.
class ScriptedStatus : public FakeUniClient {
 public:
  using FakeUniClient::FakeUniClient;
  // A scripted error wins over a scripted answer, and with neither set the call falls through to
  // the fake's own store.
  UniTask<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override {
    {
      // The lock lives in its own block so that it is released before the co_await below; a mutex
      // held across a suspension could be unlocked on another thread.
      std::lock_guard lock(mutex_);
      asked_.push_back(key);
    }
    if (error_) co_return std::unexpected(*error_);
    if (!answer_) co_return co_await FakeUniClient::get_file_status(bucket, key);
    co_return *answer_;
  }
  // Clears the error as well, because get_file_status looks at the error first and would otherwise
  // never reach this answer.
  void answer(UniGetFileStatusOutput status) {
    answer_ = std::move(status);
    error_.reset();
  }
  // Leaves an earlier answer in place; the error hides it until answer() is called again.
  void answer_error(KivError error) { error_ = std::move(error); }

 private:
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::optional<UniGetFileStatusOutput> answer_;
  std::optional<KivError> error_;
};

// The fixed etag, size, crc32 text and default crc64 are the values ShapeOfTheAnswer expects to
// find in a file's PathStatus, so change them together.
UniGetFileStatusOutput status_of(std::string key, HeaderMap header = {},
                                 std::string crc64 = "123") {
  UniGetFileStatusOutput status;
  status.key = std::move(key);
  status.etag = "etag-1";
  status.size = 42;
  status.crc64 = std::move(crc64);
  status.normalized_crc32 = "77";
  status.last_modified = UtcTime{};
  status.request_info.header = std::move(header);
  return status;
}

// The ec is a parameter because lookup does not treat all 404 answers alike; NotFoundKinds relies
// on the difference.
KivError not_found(std::string ec) {
  return KivError::server_error({.message = "missing", .ec = std::move(ec), .status_code = 404});
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<ScriptedStatus>();
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override { made_.client->close(); }

  std::shared_ptr<ScriptedStatus> backend_;
  test_support::ClientUnderTest made_;
};

// Missing stands for a lookup that succeeds with an empty optional, not for one that returns an
// error.
enum class Kind { Missing, File, Directory };

// The path passed to lookup and the key the backend answers with are kept apart, since their
// relation decides the kind.
struct ShapeCase {
  std::string asked;
  std::string answered;
  HeaderMap header;
  Kind kind;
};

// An answer with the asked key is a file unless the path ends in "/" or the directory header is
// exactly "true"; "TRUE" does not count. An answer below the path, such as "a/b/c" for "a/b",
// proves a directory. The slash matters: "name.bak" starts with "name" but is no child of it. The
// empty path is a directory whatever key comes back.
TEST_F(Lookup, ShapeOfTheAnswer) {
  const ShapeCase cases[] = {
      {"dir/", "dir/", {}, Kind::Directory},
      {"dir", "dir", {{"x-kiv-directory", "true"}}, Kind::Directory},
      {"dir", "dir", {{"x-kiv-directory", "TRUE"}}, Kind::File},
      {"dir", "dir", {}, Kind::File},
      {"dir", "dir/", {}, Kind::Directory},
      {"a/b", "a/b/c", {}, Kind::Directory},
      // A key that merely contains the path, or starts like it, is another object.
      {"a/b", "x/a/bc", {}, Kind::Missing},
      {"name", "name.bak", {}, Kind::Missing},
      {"a/b", "a/c", {}, Kind::Missing},
      {"", "anything", {}, Kind::Directory},
  };
  for (const auto& c : cases) {
    backend_->answer(status_of(c.answered, c.header));
    auto found = made_.client->lookup("b", c.asked, true);
    ASSERT_TRUE(found) << c.asked << " " << c.answered;
    if (c.kind == Kind::Missing) {
      EXPECT_FALSE(found->has_value()) << c.asked << " " << c.answered;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << c.asked << " " << c.answered;
    const auto& status = **found;
    // The result carries the path as asked, not the key that answered: asking "a/b" and getting
    // "a/b/c" still reports "a/b".
    EXPECT_EQ(status.key, c.asked);
    EXPECT_EQ(status.bucket, "b");
    EXPECT_EQ(status.is_file, c.kind == Kind::File) << c.asked << " " << c.answered;
    if (c.kind == Kind::File) {
      EXPECT_EQ(status, (PathStatus{.bucket = "b",
                                    .key = c.asked,
                                    .etag = "etag-1",
                                    .crc32c = "77",
                                    .size = 42,
                                    .crc64 = 123,
                                    .last_modified = UtcTime{},
                                    .is_file = true}));
    } else {
      // The scripted etag, size and checksums must not leak into a directory's status, because
      // they may belong to a marker or to a child object. Comparing whole structs catches any
      // field left filled.
      EXPECT_EQ(status,
                (PathStatus{
                    .bucket = "b", .key = c.asked, .last_modified = UtcTime{}, .is_file = false}));
    }
  }
}

// The backend call itself succeeds here; the mismatch is found by the client, hence a client error
// and not a server one.
TEST_F(Lookup, AnotherKeyWithoutAllowNotFoundIsAnError) {
  backend_->answer(status_of("name.bak"));
  auto found = made_.client->lookup("b", "name", false);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is_client());
}

// A checksum that does not parse as a whole gives 0 and does not fail the lookup: "12a" is 0, not
// 12. A leading plus is accepted, a minus is not. The last two values sit on the edge of 64 bits:
// 18446744073709551615 is the largest that fits, and one more overflows to 0.
TEST_F(Lookup, UnreadableCrcReadsAsZero) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"123", 123},
           {"+5", 5},
           {"", 0},
           {"12a", 0},
           {"+", 0},
           {"-1", 0},
           {"18446744073709551616", 0},
           {"18446744073709551615", 18446744073709551615ull}}) {
    backend_->answer(status_of("f", {}, text));
    auto found = made_.client->lookup("b", "f", true);
    ASSERT_TRUE(found && found->has_value()) << text;
    EXPECT_EQ((*found)->crc64, value) << text;
  }
}

// A 404 becomes an empty result when the caller allows it and its ec is empty or "0026-00000001".
// With ec "0006-00000001" it stays an error even then, as do a 403 and a client error.
TEST_F(Lookup, NotFoundKinds) {
  struct Case {
    KivError error;
    bool allow;
    bool missing;
  };
  const Case cases[] = {
      {not_found(""), true, true},
      {not_found("0026-00000001"), true, true},
      {not_found(""), false, false},
      {not_found("0006-00000001"), true, false},
      {KivError::server_error({.message = "denied", .status_code = 403}), true, false},
      {KivError::client_error("broken"), true, false},
  };
  for (const auto& c : cases) {
    backend_->answer_error(c.error);
    auto found = made_.client->lookup("b", "k", c.allow);
    if (c.missing) {
      ASSERT_TRUE(found);
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found);
      // The backend's error has to come through unchanged, so the whole value is compared and not
      // just its kind.
      EXPECT_EQ(found.error(), c.error);
    }
  }
  // Each lookup is one recorded get_file_status request.
  EXPECT_EQ(made_.sink->counter_total("uniclient.req.failed"), 6);
}

class Mkdir : public ::testing::Test {
 protected:
  // Replaces backend and client together, so tests that loop over cases can call it again to start
  // with empty buckets and an empty call record.
  void SetUp() override {
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("f", orv_kiv_sdk::BucketType::Fns);
    backend_->add_bucket("h", orv_kiv_sdk::BucketType::Hns);
    made_ = make_client(backend_);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override { made_.client->close(); }

  // The backend calls in order, as "operation key".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& call : backend_->calls()) {
      if (call.operation == "get_bucket_type")
        out.push_back("bucket_type");
      else if (call.operation == "get_file_status")
        out.push_back("status " + call.key);
      else if (call.operation == "put_object_from_buffer")
        out.push_back("put " + call.key);
    }
    return out;
  }

  // Passes no write options and no object meta, which leaves the marker with mkdir's default
  // content type.
  KivResult<std::string> mkdir(std::string bucket, std::string key, bool parents,
                               CheckExistsMode mode) {
    return made_.client->mkdir(std::move(bucket), std::move(key), std::nullopt, std::nullopt,
                               parents, mode);
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
};

// The key is checked before anything else: with parents and Skip set, neither a bucket type nor a
// status request goes out.
TEST_F(Mkdir, EmptyKeySendsNothing) {
  auto made = mkdir("f", "", true, CheckExistsMode::Skip);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), KivError::client_error("folder is empty"));
  EXPECT_TRUE(backend_->calls().empty());
}

// The marker key gets a trailing slash. Without parents just the last level is written, yet Skip
// and Forbid still check each level above it. With parents a flat bucket gets one put per level,
// while a hierarchical one needs a single put for the full path. The bucket type is asked once,
// right before the first put, so in the Forbid case it follows "status a/".
TEST_F(Mkdir, RequestsByModeAndBucketKind) {
  using V = std::vector<std::string>;
  struct Case {
    std::string bucket;
    bool parents;
    CheckExistsMode mode;
    V expected;
  };
  const Case cases[] = {
      {"f", false, CheckExistsMode::None, V{"put a/b/c/"}},
      {"f", true, CheckExistsMode::None, V{"bucket_type", "put a/", "put a/b/", "put a/b/c/"}},
      {"h", true, CheckExistsMode::None, V{"bucket_type", "put a/b/c/"}},
      {"f", false, CheckExistsMode::Skip,
       V{"status a/", "status a/b/", "status a/b/c/", "put a/b/c/"}},
      {"f", true, CheckExistsMode::Forbid,
       V{"status a/", "bucket_type", "put a/", "status a/b/", "put a/b/", "status a/b/c/",
         "put a/b/c/"}},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once and will run TearDown once more after the loop, so
    // the last client sees close() twice.
    SetUp();
    auto made = mkdir(c.bucket, "a/b/c", c.parents, c.mode);
    ASSERT_TRUE(made) << made.error().format_message() << " " << c.bucket << " "
                      << static_cast<int>(c.mode) << c.parents;
    EXPECT_FALSE(made->empty());
    EXPECT_EQ(requests(), c.expected) << c.bucket << " " << static_cast<int>(c.mode);
    EXPECT_TRUE(backend_->object(c.bucket, "a/b/c/").has_value());
    TearDown();
  }
}

// The directory content type is a default: one given in the write options or in the object meta
// replaces it.
TEST_F(Mkdir, MarkerCarriesTheDirectoryContentType) {
  ASSERT_TRUE(mkdir("f", "a/b", false, CheckExistsMode::None));
  EXPECT_EQ(backend_->object("f", "a/b/")->meta.content_type, "application/x-directory");
  WriteOptions plain;
  plain.set_content_type("text/plain");
  ASSERT_TRUE(made_.client->mkdir("f", "c", plain, std::nullopt, false, CheckExistsMode::None));
  EXPECT_EQ(backend_->object("f", "c/")->meta.content_type, "text/plain");
  ObjectMeta meta;
  meta.set_content_type("text/html");
  ASSERT_TRUE(made_.client->mkdir("f", "d", std::nullopt, meta, false, CheckExistsMode::None));
  EXPECT_EQ(backend_->object("f", "d/")->meta.content_type, "text/html");
}

// The trailing slash of "a/b/" adds no third level. With nothing to write the bucket type is not
// asked either, and success is told by an empty string, where a mkdir that wrote returns a
// non-empty one.
TEST_F(Mkdir, SkipWithEverythingPresentWritesNothing) {
  backend_->put("f", "a/", "");
  backend_->put("f", "a/b/", "");
  auto made = mkdir("f", "a/b/", true, CheckExistsMode::Skip);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, "");
  EXPECT_EQ(requests(), (std::vector<std::string>{"status a/", "status a/b/"}));
}

// The second case has no parents flag and still fails at "a/", since checking covers the ancestors
// too. In the last one two levels exist and the error names the upper, "a/b/".
TEST_F(Mkdir, ForbidFailsAtTheFirstExistingLevel) {
  struct Case {
    std::vector<std::string> present;
    bool parents;
    std::string failing_level;
  };
  const Case cases[] = {
      {{"a/b/c/"}, false, "a/b/c/"},
      {{"a/"}, false, "a/"},
      {{"a/"}, true, "a/"},
      {{"a/b/", "a/b/c/"}, true, "a/b/"},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& key : c.present) backend_->put("f", key, "");
    auto made = mkdir("f", "a/b/c", c.parents, CheckExistsMode::Forbid);
    ASSERT_FALSE(made) << c.failing_level;
    const auto* error = made.error().client();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, fmt::format("check_exists error: {} is exists", c.failing_level));
    ASSERT_TRUE(error->cause);
    EXPECT_EQ(error->cause->kind, orv_kiv_sdk::KivErrorCauseKind::DefaultError);
    EXPECT_EQ(error->cause->text, "-1");
    TearDown();
  }
}

// The status check finds no marker, then the put is refused with a 409, as when another writer got
// in between. Skip takes that as the wanted outcome; None hands back the same error, and Forbid
// fails too.
TEST_F(Mkdir, SkipToleratesAMarkerThatAppearedMeanwhile) {
  auto exists =
      KivError::server_error({.message = "exists", .ec = "0017-00000004", .status_code = 409});
  // Each fail_next serves one put, so it is armed again before each mkdir.
  backend_->fail_next("put_object_from_buffer", exists);
  EXPECT_TRUE(mkdir("f", "x", false, CheckExistsMode::Skip));
  backend_->fail_next("put_object_from_buffer", exists);
  auto none = mkdir("f", "y", false, CheckExistsMode::None);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), exists);
  backend_->fail_next("put_object_from_buffer", exists);
  EXPECT_FALSE(mkdir("f", "z", false, CheckExistsMode::Forbid));
}

// The empty piece between the slashes counts as a folder: "a//b" gives "a/", "a//" and "a//b/",
// without collapsing to "a/b/".
TEST_F(Mkdir, DoubleSlashesMakeTheirOwnLevels) {
  ASSERT_TRUE(mkdir("f", "a//b", true, CheckExistsMode::None));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"bucket_type", "put a/", "put a//", "put a//b/"}));
}

}  // namespace
}  // namespace kivnativeclient_core
