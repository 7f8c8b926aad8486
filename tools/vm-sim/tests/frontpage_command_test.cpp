// vm-sim frontpage and vm-sim nv as people run them: the built-in road, scripts with their errors and exit
// statuses, reboots and resets that keep the variables, the JSON form, and the store listing and export.
#include "frontpage/frontpage_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status is the exit status of the command, or -1 when the pipe could not be opened or the
// command did not exit normally. That keeps such failures apart from the statuses 0, 1 and 2 that
// the tests expect.
struct Result {
    int status;
    std::string out;
};

// Runs vm-sim with the arguments; stdout and stderr together.
Result VmSim(const std::string& arguments) {
    Result result{-1, ""};
    // The line goes through the shell and only the program's path is quoted here, so callers put
    // single quotes around the paths they pass in.
    FILE* pipe = popen((std::string("'") + VM_SIM_BINARY + "' " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    // Reads until the pipe gives no more bytes, which happens once the writers have closed it.
    // Emptying it before pclose keeps a long output from blocking the child on a full pipe, and
    // appending by count keeps any zero bytes.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The process ID in the name keeps test programs that run at the same time from sharing a file.
// Using the same name twice in one process overwrites the first file, and the caller removes the
// file.
std::filesystem::path TempFile(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before vm-sim opens it.
    std::ofstream(path) << text;
    return path;
}

// Trailing newlines are skipped first. For "a\nb\n", end is 2 and start is 1, so one character
// from index 2 is taken, giving "b". Without an earlier newline the line starts at 0. For empty
// text, end is npos and the length npos + 1 wraps to 0, so the result is empty.
std::string LastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(FrontPageCommand, TheBuiltInScriptRunsTheMainRoad) {
    const Result run = VmSim("frontpage");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(LastLine(run.out), "returned EFI_SUCCESS");
    EXPECT_NE(run.out.find("Boot Manager"), std::string::npos);
    const Result help = VmSim("frontpage --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: vm-sim frontpage"), std::string::npos);
}

TEST(FrontPageCommand, BadScriptsAndOptionsExitWithTwoNamingTheLine) {
    // The bad statement stands on the third line after a comment line, so the expected ":3:" also
    // checks that comments count as lines.
    const auto script = TempFile("bad.script", "screen\n# a comment\nbogus \"x\"\n");
    // The explicit length is needed because the literal holds zero bytes, at which a plain C
    // string would end. Eight bytes come before "abc", which is why the message places the damaged
    // header of variable 1 at byte 8.
    const std::string damaged_bytes("NVS1\x02\0\0\0abc", 11);
    const auto damaged = TempFile("damaged.nv", damaged_bytes);
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"frontpage --script '" + script.string() + "'", script.string() + ":3: unknown statement 'bogus'"},
        {"frontpage --build arm", "--build takes plain-tdx, plain, sev or tdx"},
        {"frontpage --nic 52:54:00", "--nic 52:54:00: expected MAC[,pxe|http]"},
        {"frontpage --volume /nonexistent-folder", "--volume needs a folder"},
        {"frontpage --frobnicate", "unknown option '--frobnicate'"},
        {"frontpage --script /nonexistent.script", "cannot read the script"},
        {"nv --nv /nonexistent.nv list", "cannot read the store file"},
        {"nv --nv '" + damaged.string() + "' list",
         damaged.string() + ": damaged header of variable 1 at byte 8"},
        {"frontpage --nv '" + damaged.string() + "'",
         "--nv " + damaged.string() + ": damaged header of variable 1 at byte 8"},
        {"nv --json export /tmp", "--json is a form of 'list'"},
        {"frontpage --tpm tpm3", "--tpm tpm3: expected crb, fifo, tis or none"},
        {"frontpage --tpm crb,open", "--tpm crb,open: the only flag is 'locked'"},
        {"frontpage --build tdx --tpm crb", "--tpm: the tdx build has no TCG2 configuration"},
        {"frontpage --tpm-state /tmp", "--tpm-state needs --tpm"},
    };
    // Each case must both exit with 2 and print its message. The arguments are added to every
    // failure text, as the loop would not otherwise show which case failed.
    for (const auto& c : cases) {
        const Result run = VmSim(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.arguments << "\n" << run.out;
    }
    // The damaged store is left as it was.
    std::ifstream kept(damaged, std::ios::binary);
    // Two of the cases above opened this store, one through nv and one through frontpage, so equal
    // bytes show that neither command rewrote a store it had refused.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), damaged_bytes);
    std::filesystem::remove(script);
    std::filesystem::remove(damaged);
}

// Exit status 1 marks a well-formed script whose expectation did not hold, as opposed to 2 for a
// script that cannot be parsed. The screen is printed with the line number so that the reader can
// see what was there instead.
TEST(FrontPageCommand, AFailedExpectExitsWithOneAndShowsTheScreen) {
    const auto script = TempFile("expect.script", "expect \"No Such Text\"\n");
    const Result run = VmSim("frontpage --script '" + script.string() + "'");
    std::filesystem::remove(script);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("--- screen (line 1) ---"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failed: line 1: the screen does not show \"No Such Text\""), std::string::npos)
        << run.out;
}

TEST(FrontPageCommand, RebootsAndResetsStartTheMachineAgainWithItsVariables) {
    // The literal is split after \xA7 because a hex escape takes every hex digit that follows, and
    // the "a" of "ais" would be read as part of it. The French text expected after the reboot
    // shows that the chosen language was kept, and "Continuer" after the reset shows it once more.
    const auto script =
        TempFile("reboot.script", "select \"Select Language\"\nselect \"Fran\xC3\xA7"
                                  "ais\"\nreboot\n"
                                  "expect \"Choisir la Langue\"\nselect \"Reset\"\nexpect \"Front Page\"\n"
                                  "select \"Continuer\"\n");
    const Result run = VmSim("frontpage --script '" + script.string() + "'");
    std::filesystem::remove(script);
    EXPECT_EQ(run.status, 0) << run.out;
    // The added newline lets the searches below match whole lines even if the line they look for
    // is the first one of the output.
    const std::string lines = "\n" + run.out;
    const auto reboot = lines.find("\nreboot\n");
    const auto reset = lines.find("\nreset cold\n");
    // Both positions must be real before they are compared: a missing reset would be npos, which
    // is larger than any position, and the order check would pass.
    ASSERT_NE(reboot, std::string::npos) << run.out;
    ASSERT_NE(reset, std::string::npos) << run.out;
    EXPECT_LT(reboot, reset);
    EXPECT_EQ(LastLine(run.out), "returned EFI_SUCCESS");
}

TEST(FrontPageCommand, ATpmShowsOnTheTcg2ConfigurationFormAndKeepsItsStateInItsFolder) {
    const auto state = std::filesystem::temp_directory_path() / ("tpm-state-" + std::to_string(getpid()));
    // Clears what an earlier process with the same ID may have left, so that the check for a
    // filled folder further down can only be met by the runs of this test.
    std::filesystem::remove_all(state);
    const auto script = TempFile("tpm.script", "select \"Device Manager\"\nselect \"TCG2 Configuration\"\n"
                                               "expect \"TPM 2.0\"\nexpect \"PTP CRB\"\nexpect \"IBM\"\n");
    // Both builds use the same state folder, so the second run starts with the state the first one
    // left. The script ends on the form without leaving the menu, hence the last line "waiting"
    // and not a returned status.
    for (const char* build : {"plain-tdx", "sev"}) {
        const Result run = VmSim(std::string("frontpage --build ") + build + " --tpm crb --tpm-state '" +
                                 state.string() + "' --script '" + script.string() + "'");
        EXPECT_EQ(run.status, 0) << build << "\n" << run.out;
        EXPECT_EQ(LastLine(run.out), "waiting") << build;
    }
    // is_empty throws when the folder does not exist, so the test also fails if no run ever
    // created it.
    EXPECT_FALSE(std::filesystem::is_empty(state));
    // The same script without a TPM must fail, which shows that the expected texts above come from
    // the device and not from something the menu shows anyway.
    const Result none = VmSim("frontpage --tpm none --script '" + script.string() + "'");
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("Not Found"), std::string::npos) << none.out;
    std::filesystem::remove(script);
    std::filesystem::remove_all(state);
}

TEST(FrontPageCommand, TheJsonFormHasOneObjectALine) {
    const auto script = TempFile("json.script", "var BootOrder\nscreen\nselect \"Continue\"\n");
    const Result run = VmSim("frontpage --json --script '" + script.string() + "'");
    // The file is removed before the checks because an ASSERT that fails leaves the test at once
    // and would skip a removal placed later.
    std::filesystem::remove(script);
    EXPECT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(lines, line);) {
        // VmSim merges stderr into the output, so a stray message there fails this check as well
        // as a broken object would.
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        // Takes the first key of the object: in {"end":"..."} the name starts at index 2 and the
        // next quote is at 5, so three characters give "end".
        kinds.push_back(line.substr(2, line.find('"', 2) - 2));
    }
    // The select statement adds no object of its own; the last object reports how the run ended.
    EXPECT_EQ(kinds, (std::vector<std::string>{"var", "screen", "end"}));
    EXPECT_NE(run.out.find("{\"end\":\"returned EFI_SUCCESS\"}"), std::string::npos);
    // The value 7 joins the non-volatile, boot-service and runtime attributes (1 + 2 + 4).
    // BootOrder holds one 16-bit number, so its size is 2 and its bytes are 00 00.
    EXPECT_NE(run.out.find(
                  ",\"variable\":{\"name\":\"BootOrder\",\"guid\":\"8be4df61-93ca-11d2-aa0d-00e098032b8c\","
                  "\"attributes\":7,\"size\":2,\"value\":\"0000\",\"data\":\"0000\"}}}\n"),
              std::string::npos)
        << run.out;
}

TEST(NvCommand, ListsAndExportsTheVariablesAFrontMenuRunLeft) {
    const auto store = std::filesystem::temp_directory_path() / ("road-" + std::to_string(getpid()) + ".nv");
    std::filesystem::remove(store);
    // An ASSERT, because everything after this reads the store that this run writes.
    ASSERT_EQ(VmSim("frontpage --nv '" + store.string() + "'").status, 0);
    const Result again = VmSim("frontpage --nv '" + store.string() + "'"); // the road plays on its own store
    EXPECT_EQ(again.status, 0) << again.out;
    const Result list = VmSim("nv --nv '" + store.string() + "' list");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c NV,BS,RT \"en-US\""),
              std::string::npos)
        << list.out;
    const auto folder = std::filesystem::temp_directory_path() / ("export-" + std::to_string(getpid()));
    const Result exported = VmSim("nv --nv '" + store.string() + "' export '" + folder.string() + "'");
    EXPECT_EQ(exported.status, 0) << exported.out;
    // The export makes one folder for each variable, named by variable name and GUID, with the
    // files raw_var, data, attributes and size inside, in the manner of the Linux efivars
    // directory. The files new_var and del_var lie beside these folders.
    const auto variable = folder / "PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    EXPECT_EQ(std::filesystem::file_size(variable / "raw_var"), 2084u);
    // The five characters of "en-US" and the closing zero byte make 6, the same number the size
    // file gives as 0x6.
    EXPECT_EQ(std::filesystem::file_size(variable / "data"), 6u);
    std::ifstream attributes(variable / "attributes");
    std::string text((std::istreambuf_iterator<char>(attributes)), {});
    EXPECT_EQ(text,
              "EFI_VARIABLE_NON_VOLATILE\nEFI_VARIABLE_BOOTSERVICE_ACCESS\nEFI_VARIABLE_RUNTIME_ACCESS\n");
    std::ifstream size(variable / "size");
    std::string size_text((std::istreambuf_iterator<char>(size)), {});
    EXPECT_EQ(size_text, "0x6\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "new_var"));
    EXPECT_TRUE(std::filesystem::exists(folder / "del_var"));
    std::filesystem::remove_all(folder);
    std::filesystem::remove(store);
}

// A bare nv acts like its list form. The text is compared as a whole, so an additional variable, a
// different order or a message on stderr makes the test fail, not just a changed value.
TEST(NvCommand, WithoutAStoreItListsWhatTheBuiltInRoadLeavesAsTextOrJson) {
    const Result text = VmSim("nv");
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_EQ(
        text.out,
        "Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c NV,BS,RT 0x00000001 \"UEFI Non-Block Boot Device\" "
        "VenHw(5c4b2e1a-3d6f-4a70-9b18-c27e05d46193,00000000) data=4eac0881119f594d850ee21a522c59b2\n"
        "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c NV,BS,RT 0000\n"
        "PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c NV,BS,RT \"en-US\"\n");
    const Result json = VmSim("nv --json list");
    EXPECT_EQ(json.status, 0) << json.out;
    // The data bytes spell "en-US" followed by a zero byte (65 6e 2d 55 53 00), while the value
    // field holds the readable form with its quotes escaped for JSON.
    EXPECT_NE(
        json.out.find("{\"name\":\"PlatformLang\",\"guid\":\"8be4df61-93ca-11d2-aa0d-00e098032b8c\","
                      "\"attributes\":7,\"size\":6,\"value\":\"\\\"en-US\\\"\",\"data\":\"656e2d555300\"}\n"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"name\":\"BootOrder\","), std::string::npos) << json.out;
}

} // namespace
