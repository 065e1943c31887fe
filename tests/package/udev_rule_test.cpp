// The service's access to devices, checked against the product table that
// the agent's hot-plug code uses: the udev rule grants the service's group
// read-write access to exactly the zr5 devices, the AppStream metadata
// announces exactly those, and the unit, the rule and the work folder entry
// name the same user and group.
#include "device/usb_watch.h"
#include "state/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPackaging = std::string(VENTORELLE_SOURCE_DIR) + "/packaging/linux/";

std::vector<std::string> content_lines(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string hex4(unsigned value, bool upper) {
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value);
    return text;
}

// Every product id of the vendor's that the agent follows.
std::vector<unsigned> zr5_products() {
    std::vector<unsigned> products;
    for (unsigned product = 0; product <= 0xFFFF; ++product) {
        if (ventorelle::is_zr5_device(ventorelle::kZr5VendorId,
                                      static_cast<std::uint16_t>(product))) {
            products.push_back(product);
        }
    }
    return products;
}

// "key" -> value of one "Key=value" setting of the unit.
std::string unit_setting(const std::string &key) {
    for (const std::string &line : content_lines(kPackaging + "ventorelle.service")) {
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

struct UdevRule {
    std::map<std::string, std::string> matches;     // KEY == "value"
    std::map<std::string, std::string> assignments; // KEY = "value"
    std::string unparsed;                           // whatever is not one of the two
};

UdevRule parse_rule(const std::string &line) {
    // KEY or KEY{attr}, == or =, a quoted value, then a comma or the end.
    static const std::regex token(
        R"re(\s*([A-Z]+(?:\{[A-Za-z_]+\})?)\s*(==|=)\s*"([^"]*)"\s*(,|$))re");
    UdevRule rule;
    std::string rest = line;
    std::smatch m;
    while (!rest.empty() &&
           std::regex_search(rest, m, token, std::regex_constants::match_continuous)) {
        (m[2] == "==" ? rule.matches : rule.assignments)[m[1]] = m[3];
        rest = m.suffix();
    }
    rule.unparsed = rest;
    return rule;
}

TEST(UdevRule, GrantsTheServiceGroupExactlyTheZr5Devices) {
    const std::string group = unit_setting("Group");
    ASSERT_FALSE(group.empty()) << "the unit names no Group=";

    std::set<std::string> granted;
    for (const std::string &line : content_lines(kPackaging + "70-ventorelle.rules")) {
        SCOPED_TRACE(line);
        const UdevRule rule = parse_rule(line);
        ASSERT_EQ(rule.unparsed, "") << "not a plain match-and-assign rule";
        const std::map<std::string, std::string> expected_assignments{{"GROUP", group},
                                                                      {"MODE", "0660"}};
        EXPECT_EQ(rule.assignments, expected_assignments);
        ASSERT_EQ(rule.matches.size(), 4U);
        EXPECT_EQ(rule.matches.at("SUBSYSTEM"), "usb");
        EXPECT_EQ(rule.matches.at("ENV{DEVTYPE}"), "usb_device");
        const std::string vendor = rule.matches.at("ATTR{idVendor}");
        const std::string product = rule.matches.at("ATTR{idProduct}");
        // Exact lower-case ids, as sysfs shows them: a pattern or upper case
        // would match more, or nothing.
        const std::regex id("[0-9a-f]{4}");
        ASSERT_TRUE(std::regex_match(vendor, id) && std::regex_match(product, id));
        granted.insert(vendor + ":" + product);
    }
    std::set<std::string> expected;
    for (unsigned product : zr5_products()) {
        expected.insert(hex4(ventorelle::kZr5VendorId, false) + ":" + hex4(product, false));
    }
    EXPECT_EQ(granted, expected);
}

TEST(AppStream, AnnouncesExactlyTheZr5Devices) {
    std::ifstream in(kPackaging + "com.morvandel.Ventorelle.metainfo.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    std::set<std::string> announced;
    const std::regex modalias("<modalias>([^<]*)</modalias>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), modalias);
         it != std::sregex_iterator(); ++it) {
        announced.insert((*it)[1]);
    }
    std::set<std::string> expected;
    for (unsigned product : zr5_products()) {
        expected.insert("usb:v" + hex4(ventorelle::kZr5VendorId, true) + "p" + hex4(product, true) +
                        "d*");
    }
    EXPECT_EQ(announced, expected);
}

TEST(ServiceAccount, UnitRuleWorkFolderAndMaintainerScriptAgree) {
    const std::string user = unit_setting("User");
    const std::string group = unit_setting("Group");
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(group, user) << "the user's own group gets the devices";

    // The work folder belongs to the service's user, mode 0755 (the
    // desktop application reads it), at the path the agent uses.
    const auto tmpfiles = content_lines(kPackaging + "ventorelle.tmpfiles");
    ASSERT_EQ(tmpfiles.size(), 1U);
    std::istringstream entry(tmpfiles[0]);
    std::string type, path, mode, owner, owner_group;
    entry >> type >> path >> mode >> owner >> owner_group;
    EXPECT_EQ(type, "d");
    EXPECT_EQ(path, ventorelle::kDefaultWorkDir);
    EXPECT_EQ(mode, "0755");
    EXPECT_EQ(owner, user);
    EXPECT_EQ(owner_group, group);

    std::ifstream postinst(kPackaging + "debian/postinst");
    std::stringstream script;
    script << postinst.rdbuf();
    EXPECT_NE(script.str().find("adduser --system --group"), std::string::npos);
    EXPECT_NE(script.str().find("--gecos \"Ventorelle agent\" " + user + "\n"), std::string::npos)
        << "postinst does not create " << user;
}

} // namespace
