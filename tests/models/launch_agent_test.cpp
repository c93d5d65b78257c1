/*
 * Exercises LaunchAgent on real files under a temporary home, and the move from such a file to a
 * login item. The fixture gives each test its own folder; a test builds agents over it, some with
 * a file system made to fail at one chosen operation, and then looks at what is on disk. The
 * property list is read back through libplist into an AgentFile, so its content is compared
 * independently of the XML layout. FakeLoginItem counts its calls, so handOver() is judged by what
 * it asked for as well as by the file it left.
 */
#include "models/macos/launch_agent.h"
#include "models/macos/login_way.h"
#include "support/file_faults.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::FailOn;

// One string in three roles: the agent's file name, the Label in the property list and the bundle
// identifier that "open -b" starts.
const std::string label = "com.vorlanti.helper";

class LaunchAgentTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart. Removing the folder first clears what
    // an aborted run with the same id may have left.
    void SetUp() override {
        home = fs::temp_directory_path() / ("launch-agent-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path agentFile() const { return home / "Library/LaunchAgents" / (label + ".plist"); }

    // A file that cannot be opened reads as an empty string. Binary mode keeps the bytes exact for
    // comparing two writes.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    fs::path home;
};

// The property list read back with libplist: its label, its program arguments and its run-at-load flag.
struct AgentFile {
    std::string label;
    std::vector<std::string> arguments;
    // Empty when the key is absent or not a boolean, which differs from an explicit false.
    std::optional<bool> runAtLoad;
    // The size of the whole dictionary, so a key this struct does not name still makes the
    // comparison fail.
    std::size_t keys = 0;
    bool operator==(const AgentFile&) const = default;
};

AgentFile parse(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    // Owns the tree from here on, so the throw below frees it as well. The nodes fetched later are
    // borrowed from it and must not be freed separately.
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        throw std::runtime_error("not a dictionary");
    AgentFile file;
    file.keys = plist_dict_get_size(root);
    // libplist allocates the string it returns, so it is copied and freed here. An absent node or
    // one of another type gives a marker text, which fails the comparison instead of dereferencing
    // null.
    auto text = [](plist_t node) {
        char* value = nullptr;
        if (node && plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &value);
        std::string out = value ? value : "<not a string>";
        std::free(value);
        return out;
    };
    file.label = text(plist_dict_get_item(root, "Label"));
    plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
    if (arguments && plist_get_node_type(arguments) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i)
            file.arguments.push_back(text(plist_array_get_item(arguments, i)));
    }
    plist_t run = plist_dict_get_item(root, "RunAtLoad");
    if (run && plist_get_node_type(run) == PLIST_BOOLEAN) {
        uint8_t value = 0;
        plist_get_bool_val(run, &value);
        file.runAtLoad = value != 0;
    }
    return file;
}

// A login item that records what is asked of it and fails registration on demand.
struct FakeLoginItem : LoginItem {
    bool failRegister = false;
    int registered = 0;
    int unregistered = 0;
    bool on = false;

    bool enabled() const override { return on; }
    void registerItem() override {
        // Counted before the refusal, so a failed attempt shows as 1 and can be told from no
        // attempt at all.
        ++registered;
        if (failRegister)
            throw std::runtime_error("the login-item service refused");
        on = true;
    }
    void unregisterItem() override {
        ++unregistered;
        on = false;
    }
};

// The boundary lies at major version 13: 12.7.6 still uses the launch agent, 13.0.0 already the
// service.
TEST(LoginWay, ByMacOSMajorVersion) {
    EXPECT_EQ(loginWay({12, 7, 6}), LoginWay::launchAgent);
    EXPECT_EQ(loginWay({11, 0, 0}), LoginWay::launchAgent);
    EXPECT_EQ(loginWay({13, 0, 0}), LoginWay::service);
    EXPECT_EQ(loginWay({15, 1, 0}), LoginWay::service);
}

TEST_F(LaunchAgentTest, RegisterWritesThePropertyListAndCreatesTheFolder) {
    LaunchAgent agent(home, label);
    EXPECT_EQ(agent.file(), agentFile());
    // Constructing an agent writes nothing; the file appears on registration.
    EXPECT_FALSE(agent.enabled());

    agent.registerItem();
    EXPECT_TRUE(agent.enabled());
    const std::string bytes = read(agentFile());
    EXPECT_TRUE(bytes.starts_with("<?xml")) << bytes;
    EXPECT_EQ(parse(bytes), (AgentFile{label, {"/usr/bin/open", "-b", label}, true, 3}));

    // Registering again replaces the file whole.
    std::ofstream(agentFile(), std::ios::trunc) << "stale";
    agent.registerItem();
    EXPECT_EQ(read(agentFile()), bytes);
}

TEST_F(LaunchAgentTest, TheLabelIsEscapedInTheXml) {
    // Unescaped, "<" and "&" would break the XML. The label must come back unchanged both as Label
    // and as the last argument.
    const std::string odd = "com.example.<a&b>";
    EXPECT_EQ(parse(LaunchAgent::propertyList(odd)), (AgentFile{odd, {"/usr/bin/open", "-b", odd}, true, 3}));
}

TEST_F(LaunchAgentTest, AFailedWriteLeavesTheEarlierFile) {
    // A file is put in place first, so each failure has something to damage. It can survive a
    // failed write, sync and rename alike only if the new content is prepared under another name
    // and moved over it last.
    fs::create_directories(agentFile().parent_path());
    std::ofstream(agentFile()) << "earlier";
    const FailOn failures[] = {
        {FileOp::write}, {FileOp::sync}, {FileOp::rename, std::errc::permission_denied}};
    for (const FailOn& failOn : failures) {
        LaunchAgent agent(home, label, test::failing(failOn));
        EXPECT_THROW(agent.registerItem(), std::system_error) << name(failOn.op);
        EXPECT_EQ(read(agentFile()), "earlier") << name(failOn.op);
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(agentFile().parent_path()), fs::directory_iterator()),
                  1)
            << name(failOn.op);
    }
}

TEST_F(LaunchAgentTest, RegisterPassesOnAFolderThatCannotBeMade) {
    LaunchAgent agent(home, label, test::failing({FileOp::createFolder, std::errc::read_only_file_system}));
    EXPECT_THROW(agent.registerItem(), std::system_error);
    EXPECT_FALSE(fs::exists(agentFile()));
}

TEST_F(LaunchAgentTest, UnregisterRemovesTheFileAndFailsWithoutOne) {
    LaunchAgent agent(home, label);
    agent.registerItem();
    agent.unregisterItem();
    EXPECT_FALSE(agent.enabled());
    EXPECT_FALSE(fs::exists(agentFile()));
    // With nothing left to remove, the call reports an error rather than passing silently.
    EXPECT_THROW(agent.unregisterItem(), std::system_error);
}

TEST_F(LaunchAgentTest, EnabledIsThePresenceOfTheFile) {
    LaunchAgent agent(home, label);
    agent.registerItem();
    // Deleting the file by hand turns start at login off.
    fs::remove(agentFile());
    EXPECT_FALSE(agent.enabled());
    // A dangling link still occupies the name.
    fs::create_symlink(home / "nowhere", agentFile());
    // Following the link would find nothing, so the check has to look at the link itself.
    EXPECT_TRUE(agent.enabled());
    // A place that cannot be looked at reads as off rather than failing the menu.
    LaunchAgent blind(home, label, test::failing({FileOp::exists, std::errc::permission_denied}));
    EXPECT_FALSE(blind.enabled());
}

TEST_F(LaunchAgentTest, HandOver) {
    struct Case {
        const char* what;
        bool agentFile;
        bool registerFails;
        std::optional<FailOn> fault; // a failing file operation of the agent
        int registered;
        bool fileAfter;
        bool throws;
    };
    // The order under test is register first, remove second. A refusal therefore leaves the agent
    // file, with one attempt counted, and start at login is not lost between the two. If the
    // presence of the file cannot be determined, the item is not asked at all.
    const Case cases[] = {
        {"no agent file: nothing to move", false, false, std::nullopt, 0, false, false},
        {"moved", true, false, std::nullopt, 1, false, false},
        {"registration refused keeps the agent file", true, true, std::nullopt, 1, true, true},
        {"removal failed after registering", true, false,
         FailOn{FileOp::remove, std::errc::permission_denied}, 1, true, true},
        {"presence unknown: nothing is touched", true, false, FailOn{FileOp::exists, std::errc::io_error}, 0,
         true, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(home / "Library");
        // Written with the working file system, so the fault of the case strikes handOver() and
        // not this preparation.
        if (c.agentFile)
            LaunchAgent(home, label).registerItem();
        LaunchAgent agent(home, label, c.fault ? test::failing(*c.fault) : FileSystem{});
        FakeLoginItem item;
        item.failRegister = c.registerFails;
        if (c.throws)
            EXPECT_ANY_THROW(agent.handOver(item)) << c.what;
        else
            EXPECT_NO_THROW(agent.handOver(item)) << c.what;
        EXPECT_EQ(item.registered, c.registered) << c.what;
        // Holds for the failed removal too: a registration that succeeded is not rolled back, and
        // both ways stay in place.
        EXPECT_EQ(item.unregistered, 0) << c.what;
        EXPECT_EQ(fs::exists(agentFile()), c.fileAfter) << c.what;
    }
}

} // namespace
} // namespace vorlanti
