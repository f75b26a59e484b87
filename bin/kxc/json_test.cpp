#include "bin/kxc/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kx::kxc {
namespace {

TEST(KxcFormat, JsonNestsAndEscapes) {
  json_writer json;
  json.begin_object();
  json.key("list").begin_array().number(1).boolean(true).null().begin_object().end_object();
  json.end_array();
  json.key("text").string(std::string_view("q\"\\\n\t\x01\xff", 7));
  json.key("empty").begin_array().end_array();
  json.end_object();
  EXPECT_EQ(json.finish(),
            "{\"list\":[1,true,null,{}],\"text\":\"q\\\"\\\\\\n\\t\\u0001\xef\xbf\xbd\","
            "\"empty\":[]}\n");
}

}  // namespace
}  // namespace kx::kxc
