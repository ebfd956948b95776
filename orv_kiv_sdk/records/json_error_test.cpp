/*
 * Provokes a real reader error through the object listing and checks the client error wrapped
 * around it.
 */
#include "orv_kiv_sdk/records/json_error.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/records/list_objects.h"

namespace orv_kiv_sdk {
namespace {

TEST(ParseJsonError, WrapsTheReaderErrorAsItsCause) {
  auto res = ListObjectsType2Output::from_json("{\"MaxKeys\": \"1\"}");
  ASSERT_FALSE(res);
  KivError e = parse_json_error(res.error());
  ASSERT_TRUE(e.is_client());
  EXPECT_EQ(e.client()->message, "parse json error");
  ASSERT_TRUE(e.client()->cause);
  EXPECT_EQ(e.client()->cause->kind, KivErrorCauseKind::JsonError);
  // Column 15 is the closing quote of "1" in the body, counting from 1.
  EXPECT_EQ(e.client()->cause->text,
            "invalid type: string \"1\", expected isize at line 1 column 15");
}

}  // namespace
}  // namespace orv_kiv_sdk
