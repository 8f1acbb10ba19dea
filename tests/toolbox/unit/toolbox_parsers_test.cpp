/*
 * Feeds fixed samples of phone output to the toolbox parsers and compares what they extract, with
 * no device involved. The first test sets the line and token rules, and the later ones cover
 * packages, launches, folder listings, sizes, network, battery and activity output. Many cases
 * separate an absent value from an empty one, since callers receive the two differently. Two
 * record checks also fix the JSON text written from the results.
 */
#include "core/text/output_text.hpp"
#include "device/device_adb.hpp"
#include "toolbox/detail/device_apps.hpp"
#include "toolbox/detail/device_files.hpp"
#include "toolbox/detail/device_info.hpp"
#include "toolbox/detail/shell_command.hpp"
#include "toolbox/detail/wireless_switch.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::toolbox {
namespace {

using Strings = std::vector<std::string>;

TEST(ToolboxParsers, lines_and_tokens_follow_the_phone_output_rules) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(text::output_lines(""), Views{});
  EXPECT_EQ(text::output_lines("a\r\nb"), (Views{"a", "b"}));
  // One final newline ends the last line; a second one adds an empty line.
  EXPECT_EQ(text::output_lines("a\n\n"), (Views{"a", ""}));
  // A carriage return is dropped only in front of a newline.
  EXPECT_EQ(text::output_lines("a\r"), (Views{"a\r"}));
  // The three bytes are the ideographic space U+3000, which separates tokens too. The literal is
  // split because "c" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(text::output_tokens(" a\tb\xe3\x80\x80"
                                "c \n"),
            (Views{"a", "b", "c"}));
  // The quote is closed, an escaped quote is added, and quoting opens again, as a shell cannot
  // escape inside single quotes.
  EXPECT_EQ(device::shell_quoted("it's"), "'it'\\''s'");
}

TEST(ToolboxParsers, package_lists_keep_valid_names_sorted_once) {
  const std::string output = "package:com.b.app\r\n"
                             "  package:com.a.app  \n"
                             "package:\n"
                             "package:nodot\n"
                             "package:com..x\n"
                             "package:com.bad-name\n"
                             "package:com.\xc3\xa9t\xc3\xa9\n"
                             "package:" +
                             std::string(254, 'a') + ".\n" + "package:" + std::string(255, 'a') +
                             ".\n" +
                             "package:Com.Upper\n"
                             "pkg:com.c\n"
                             "package:com.b.app";
  // Sorting is by byte, so the capital comes first. With its dot, the name of 254 letters has 255
  // characters and is kept, while the one of 256 is dropped.
  EXPECT_EQ(parse_package_list(output),
            (Strings{"Com.Upper", std::string(254, 'a') + ".", "com.a.app", "com.b.app"}));
  EXPECT_EQ(parse_package_list(""), Strings{});
}

TEST(ToolboxParsers, launch_output_needs_one_injected_event) {
  struct Case {
    const char* output;
    std::string error; // empty: launched
  };
  // A count of 0 anywhere outweighs a later 1. Without either sign the last line is quoted, and
  // after "x\n\n" that line is empty, so nothing follows the prefix.
  const Case cases[] = {
      {"Events injected: 1\n", ""},
      {"No activities found to run, monkey aborted.\n", std::string(kCannotLaunch)},
      {"Events injected: 0\nEvents injected: 1\n", std::string(kCannotLaunch)},
      {"something\nlast line\r\n", std::string(kLaunchUnconfirmed) + "last line"},
      {"", std::string(kLaunchUnconfirmed) + std::string(kNoReply)},
      {"x\n\n", std::string(kLaunchUnconfirmed)},
  };
  for (const auto& c : cases) {
    auto read = read_launch_output(c.output);
    EXPECT_EQ(read ? std::string() : read.error().message, c.error) << c.output;
  }
}

TEST(ToolboxParsers, folder_listings_put_folders_first_and_keep_the_phone_order_for_ties) {
  const std::string output = "b.txt\n./\n../\n\n/\nDCIM/\n.hidden\nA.txt\na.txt\nalpha/\n"
                             "sub/dir\n \xc3\x89t\xc3\xa9.txt \n";
  const auto entries = parse_folder_listing(output, "/sdcard//");
  std::vector<std::string> listed;
  for (const auto& e : entries)
    listed.push_back(e.name + (e.isDirectory ? "/" : ""));
  // Case is ignored when ordering, so alpha precedes DCIM, and A.txt and a.txt tie and stay as
  // listed. Blank, "./", "../", "/" and nested entries are dropped.
  EXPECT_EQ(listed, (Strings{"alpha/", "DCIM/", ".hidden", "A.txt", "a.txt", "b.txt",
                             "\xc3\x89t\xc3\xa9.txt"}));
  EXPECT_EQ(entries.front().path, "/sdcard/alpha");
  EXPECT_EQ(parse_folder_listing(output, "/sdcard").front().path, "/sdcard/alpha");
  // Listing a file echoes its full path, which contains slashes and so gives no entry.
  EXPECT_TRUE(parse_folder_listing("/sdcard/a.txt\n", "/sdcard/a.txt").empty());
  EXPECT_EQ(json::write_record(entries.front()),
            "{\"name\":\"alpha\",\"path\":\"/sdcard/alpha\",\"isDirectory\":true}");
}

TEST(ToolboxParsers, extensions_kinds_and_sizes) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
    std::string_view kind;
  };
  // A final dot gives an empty extension, but a leading dot or a trailing slash gives none. A
  // backslash is an ordinary character in a phone path.
  const Case cases[] = {
      {"/sdcard/a.JPG", "jpg", "图片"},
      {"/sdcard/v.MkV", "mkv", "视频"},
      {"/sdcard/.hidden", std::nullopt, "普通文件"},
      {"/sdcard/x.", "", "普通文件"},
      {"/sdcard/..", std::nullopt, "普通文件"},
      {"/sdcard/dir.png/", std::nullopt, "普通文件"},
      {"/sdcard/a\\b.webp", "webp", "图片"},
      {"/sdcard/noext", std::nullopt, "普通文件"},
      {"/sdcard/a.tar.GZ", "gz", "普通文件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_file_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(device_file_kind(device_file_extension(c.path)), c.kind) << c.path;
  }
  EXPECT_EQ(parse_device_size(" +42\r\n"), 42u);
  // The largest 64-bit value is accepted; one more is refused below rather than wrapping to 0.
  EXPECT_EQ(parse_device_size("18446744073709551615"), 18446744073709551615u);
  for (const char* refused : {"", "+", "-1", "12 kB", "18446744073709551616", "0x10"})
    EXPECT_FALSE(parse_device_size(refused).has_value()) << refused;
}

TEST(ToolboxParsers, routes_addresses_and_network_kinds) {
  EXPECT_EQ(parse_default_route_interface("default via 192.168.1.1 dev wlan0 proto dhcp\n"),
            "wlan0");
  const std::string no_default =
      "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n";
  // With no default route, the interface comes from another line that names one.
  EXPECT_EQ(parse_default_route_interface(no_default), "eth0");
  EXPECT_EQ(parse_route_source_address(no_default), "192.168.1.20");
  // A default line without "dev" settles the answer as none, although the next line has an
  // interface.
  EXPECT_FALSE(
      parse_default_route_interface("default via 10.0.0.1\n10.0.0.0/8 dev x src 1").has_value());
  EXPECT_FALSE(parse_default_route_interface("").has_value());
  // The first "src" wins, and its prefix length is kept here.
  EXPECT_EQ(parse_route_source_address("a b\nsrc 10.0.0.5/8 src 9"), "10.0.0.5/8");
  EXPECT_FALSE(parse_route_source_address("x src").has_value());

  const std::string addresses = "1: lo    inet 127.0.0.1/8 scope host lo\n"
                                "3: wlan0: inet 192.168.1.5/24 brd 192.168.1.255 scope global\n";
  EXPECT_EQ(parse_interface_ipv4(addresses, "wlan0"), "192.168.1.5");
  EXPECT_FALSE(parse_interface_ipv4(addresses, "WLAN0").has_value());
  // The first wlan0 line with "inet" decides, even when its address is empty before the slash. A
  // line without "inet" is passed over, as the next check shows.
  EXPECT_FALSE(parse_interface_ipv4("3: wlan0 inet /24\n4: wlan0 inet 1.2.3.4", "wlan0"));
  EXPECT_EQ(parse_interface_ipv4("3: wlan0 link\n4: wlan0 inet 1.2.3.4", "wlan0"), "1.2.3.4");

  struct Kind {
    const char* name;
    std::string_view kind;
  };
  // Kinds ignore case, unlike the interface lookup above, which refuses "WLAN0".
  const Kind kinds[] = {{"wlan0", "Wi-Fi"},     {"WLAN0", "Wi-Fi"},
                        {"wifi1", "Wi-Fi"},     {"rmnet_data0", "移动数据"},
                        {"ccmni1", "移动数据"}, {"pdp_ip0", "移动数据"},
                        {"radio0", "移动数据"}, {"eth0", "以太网"},
                        {"tun0", "VPN"},        {"tap1", "VPN"},
                        {"ppp0", "VPN"},        {"wg0", "VPN"},
                        {"lo", "未知"},         {"", "未知"}};
  for (const auto& k : kinds)
    EXPECT_EQ(network_type_name(k.name), k.kind) << k.name;

  EXPECT_EQ(parse_battery_level("Current Battery Service state:\n  level: 85\n"), "85");
  // A level line without a number gives an empty text; only a missing line gives no value.
  EXPECT_EQ(parse_battery_level("  level:\n"), "");
  EXPECT_FALSE(parse_battery_level("scale: 100").has_value());
}

TEST(ToolboxParsers, the_lan_address_must_be_dotted_ipv4) {
  EXPECT_EQ(lan_address_of("default via 1 dev wlan0 src 192.168.1.20"), "192.168.1.20");
  // The whole token must be four decimal parts up to 255: short and hexadecimal forms, IPv6, a
  // port or trailing text are all refused.
  for (const char* refused : {"src 10", "src 0x7f.1", "src ::1", "src 1.2.3.4;reboot",
                              "src 256.1.1.1", "src 1.2.3.4:80", "no address"}) {
    EXPECT_FALSE(lan_address_of(refused).has_value()) << refused;
  }
}

TEST(ToolboxParsers, activity_lines_come_whole_and_trimmed) {
  const std::string dump = "  junk\n  mFocusedApp=ActivityRecord{1 u0 a/.B t5}\r\n"
                           "  mCurrentFocus=Window{2 u0 a/a.Main}\n";
  // The order of lines in the dump decides, not the order of the markers: mFocusedApp is named
  // second but stands first.
  EXPECT_EQ(first_line_with(dump, "mCurrentFocus", "mFocusedApp"),
            "mFocusedApp=ActivityRecord{1 u0 a/.B t5}");
  EXPECT_FALSE(first_line_with("none\n", "mResumedActivity", "topResumedActivity"));
}

TEST(ToolboxParsers, device_information_is_written_with_sorted_keys_and_nulls) {
  DeviceInfo info;
  info.adbState = "device";
  info.serial = "S";
  info.networkType = "未知";
  info.width = 1080;
  // Unset fields stay in the record as null, so the set of keys does not change with the device.
  EXPECT_EQ(json::write_record(info),
            "{\"adbState\":\"device\",\"androidVersion\":null,\"battery\":null,\"brand\":null,"
            "\"height\":null,\"ip\":null,\"model\":null,\"networkInterface\":null,"
            "\"networkType\":\"未知\",\"resolution\":null,\"serial\":\"S\",\"width\":1080}");
}

} // namespace
} // namespace kavro::toolbox
