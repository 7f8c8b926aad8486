// codec-sim run as a person runs it: small scripts, its output lines and its exit status.
#include <gtest/gtest.h>

#include "program_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fixture whose tests each start the built program in a process of its own and judge it from
// outside, by the Outcome that RunProgram fills in. Every path made by TempFile is remembered in
// files_ and deleted with the fixture, which googletest creates anew for each test.
class CodecSimTest : public ::testing::Test {
protected:
    // A file of this test's own, so that tests and test binaries running in parallel never share one.
    ~CodecSimTest() override {
        // The result of remove is ignored, so a path that was handed out but never became a file
        // does no harm.
        for (const std::string& path : files_) {
            std::remove(path.c_str());
        }
    }

    // Only makes and records a name; the file itself is created by whoever writes to it. The
    // counter separates the files of one test: its first RunScript uses a script ending in
    // "_0.txt" and an error file ending in "_1.stderr".
    std::string TempFile(const char* what) {
        files_.push_back(::testing::TempDir() + "codec_sim_" + std::to_string(getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                         std::to_string(counter_++) + what);
        return files_.back();
    }

    std::string Script(const std::string& text) {
        const std::string path = TempFile(".txt");
        // The stream is a temporary that dies at the end of this statement, which flushes and
        // closes the file. The program started next therefore reads the whole script.
        std::ofstream(path) << text;
        return path;
    }

    // The arguments reach a shell unquoted, so "--debug-mask 0x3f" arrives as two arguments. A
    // program that ends without a normal exit gives status -1, which none of the expected statuses
    // match.
    Outcome Exec(const std::string& arguments) {
        return RunProgram(std::string(CODEC_SIM_BINARY) + " " + arguments, TempFile(".stderr"));
    }

    // Script runs before Exec, so the file is complete when the program starts. The empty default
    // for the options only adds a space, which the shell drops.
    Outcome RunScript(const std::string& text, const std::string& options = "") {
        return Exec(options + " --script " + Script(text));
    }

    // Keeps the message packets and leaves out debug, trace and hardware lines. The decoded form
    // and the --words form both start with "msg ", so one filter serves both.
    static std::vector<std::string> Messages(const Outcome& run) {
        std::vector<std::string> result;
        for (const std::string& line : run.lines) {
            // rfind with position 0 can only match at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("msg ", 0) == 0) {
                result.push_back(line);
            }
        }
        return result;
    }

private:
    int counter_ = 0;
    std::vector<std::string> files_;
};

TEST_F(CodecSimTest, DefaultScriptShowsTheMainRoad) {
    const Outcome run = Exec("");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> msgs = Messages(run);
    // A fatal assertion, because the checks below index the vector and would read past its end if
    // messages were missing.
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0], "msg SYS_ERROR session=0xffffffff event=0x1 code=0xf(NOT_INITIALISED) argument=0x0");
    // Only the start of this long line is fixed, and the find below looks for one property list
    // within it. The rest of the properties may change without touching this test.
    EXPECT_EQ(msgs[1].rfind("msg SYS_INIT_DONE error=0x0(SUCCESS) properties=", 0), 0u) << msgs[1];
    EXPECT_NE(msgs[1].find("first=0x1009 decoders=0x701a encoders=0xb002 capabilities: dec:0x701a:formats"),
              std::string::npos);
    EXPECT_EQ(msgs[2],
              "msg SESSION_ERROR session=0xffffffff event=0x2 code=0x1004(INVALID_SESSION) argument=0x0");
    EXPECT_EQ(msgs[3].rfind("msg PROPERTY_INFO count=1 property=0x6 version=\"14:", 0), 0u) << msgs[3];
    // The H.264 decoder's front end opens the session.
    EXPECT_EQ(msgs[4], "msg SESSION_INIT_DONE session=0x1 error=0x0(SUCCESS)");
}

// The example encode session, from creation to its end: every encoder message by name and field.
TEST_F(CodecSimTest, EncodeSessionExampleRunsFromCreationToSessionEnd) {
    // The literals join at compile time, so CODEC_SIM_EXAMPLES has to expand to a string literal.
    const Outcome run = Exec(std::string("--script ") + CODEC_SIM_EXAMPLES "/encode-session.txt");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> msgs = Messages(run);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front().rfind("msg SYS_INIT_DONE error=0x0(SUCCESS)", 0), 0u) << msgs.front();
    // The initialisation reply was checked by its prefix alone. Once it is dropped, all that
    // remains can be compared exactly, so a missing, extra or reordered message fails the test.
    msgs.erase(msgs.begin());
    // The frame size follows from 384 * 256 = 98304 bytes of luma plus half as much chroma, 49152,
    // which makes 147456 or 0x24000. It appears as the size of the first buffer type and as the
    // filled length of the input buffer. Tag 0x1 of that input comes back as input_tag in the
    // coded frame's message.
    const std::vector<std::string> expected = {
        "msg SESSION_INIT_DONE session=0x1 error=0x0(SUCCESS)",
        // 320x240 NV12 with 384-byte rows of 256 lines: 147456 bytes a frame.
        "msg PROPERTY_INFO session=0x1 count=0x1 property=0x202001 type=0x1 size=0x24000 actual=0x4 type=0x2 "
        "size=0x4b000 actual=0x4 type=0x7 size=0x3b930 actual=0x1 type=0x8 size=0x4d200 actual=0x1 type=0x9 "
        "size=0x26000 actual=0x2",
        "msg LOAD_RESOURCES_DONE session=0x1 status=0x0(SUCCESS)",
        "msg START_DONE session=0x1 status=0x0(SUCCESS)",
        "msg EMPTY_BUFFER_DONE session=0x1 status=0x0(SUCCESS) offset=0x0 filled=0x24000 tag=0x1 "
        "buffer=0x50200000 extradata=0x0 flags=0x0",
        // The frame is coded: an IDR picture (a sync frame) in the bitstream buffer.
        "msg FILL_BUFFER_DONE session=0x1 timestamp_hi=0x0 timestamp_lo=0x0 status=0x0(SUCCESS) flags=0x20 "
        "offset=0x0 alloc=0x4b000 filled=0x2a450 input_tag=0x1 output_tag=0x2 picture=0x8 buffer=0x50300000 "
        "extradata=0x0",
        "msg FLUSH_DONE session=0x1 status=0x0(SUCCESS) flush=0x1000004",
        "msg STOP_DONE session=0x1 status=0x0(SUCCESS)",
        "msg RELEASE_RESOURCES_DONE session=0x1 status=0x0(SUCCESS)",
        "msg SESSION_END_DONE session=0x1 error=0x0(SUCCESS)",
    };
    EXPECT_EQ(msgs, expected);
}

TEST_F(CodecSimTest, WordsPrintsEveryPacketAsWordsAndNothingElse) {
    const Outcome run = Exec("--words --debug-mask 0x3f");
    EXPECT_EQ(run.status, 0) << run.err;
    // regex_match must cover the whole line, so a decoded field or a stray word after the packet
    // fails. Each word has exactly eight lower-case hex digits.
    const std::regex wordsLine("(msg|dbg)( 0x[0-9a-f]{8})+");
    bool sawDebug = false;
    for (const std::string& line : run.lines) {
        EXPECT_TRUE(std::regex_match(line, wordsLine)) << line;
        sawDebug = sawDebug || line.rfind("dbg ", 0) == 0;
    }
    // Without this check the loop would also pass on a run that printed no debug packets at all.
    EXPECT_TRUE(sawDebug);
    ASSERT_FALSE(run.lines.empty());
    // The first word is the packet's size in bytes, itself included: 0x1c is 28, the seven words
    // shown. This is the message that the default run prints decoded as SYS_ERROR with code 0xf.
    EXPECT_EQ(run.lines[0],
              "msg 0x0000001c 0x00021001 0xffffffff 0x00000001 0x0000000f 0x00000000 0x00000000");
}

TEST_F(CodecSimTest, DebugMaskTurnsOnDecodedDebugLines) {
    // The same script runs without and with the mask, so the mask alone accounts for the debug
    // lines. Session 9 was never opened, which makes its lookup fail and gives the firmware
    // something to log.
    const Outcome quiet = RunScript("send 12 0x10001 1\nsend 12 0x210002 9\n");
    for (const std::string& line : quiet.lines) {
        EXPECT_EQ(line.rfind("dbg", 0), std::string::npos) << line;
    }
    const Outcome verbose = RunScript("send 12 0x10001 1\nsend 12 0x210002 9\n", "--debug-mask 0x3f");
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    bool sawLookup = false;
    for (const std::string& line : verbose.lines) {
        // The search text repeats the firmware's own wording and must keep it as it is.
        sawLookup = sawLookup || (line.rfind("dbg DEBUG level=", 0) == 0 &&
                                  line.find("ID 9 not find") != std::string::npos);
    }
    EXPECT_TRUE(sawLookup);
}

TEST_F(CodecSimTest, TracePortPrintsTheRecordsOfTheTasksInArrivalOrder) {
    const Outcome run =
        RunScript("send 12 0x10001 1\nsend 12 0x210002 9\nsend 16 0x10006 1 6\n", "--trace-port");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> records;
    // The four backslashes become two in the pattern and match one printed backslash before the n.
    // The newline that opens a record is thus expected in escaped form, which keeps each record on
    // one output line.
    const std::regex recordLine("trc 1 1 0x[0-9a-f]{4} \"\\\\n<ZRM_[LMHEFP]:HostDr:.*\"");
    for (const std::string& line : run.lines) {
        if (line.rfind("trc ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, recordLine)) << line;
            // Cuts off everything up to the "> " that ends the record's header. The closing quote
            // stays, which is why the exact comparison below ends in one.
            records.push_back(line.substr(line.find("> ") + 2));
        }
    }
    // The lookup of the ping's session, then the version request: in the order the firmware wrote them.
    ASSERT_GE(records.size(), 3u);
    EXPECT_NE(records[0].find("ID 9 not find"), std::string::npos) << records[0];
    EXPECT_EQ(records[1], "Host cmd 0x10006\"");
    // Without the option nothing goes to the trace port.
    const Outcome plain = RunScript("send 12 0x10001 1\nsend 12 0x210002 9\n", "--debug-mask 0x3f");
    for (const std::string& line : plain.lines) {
        EXPECT_NE(line.rfind("trc ", 0), 0u) << line;
    }
}

TEST_F(CodecSimTest, LinesComeInTheOrderTheFirmwareWroteThem) {
    const Outcome run = RunScript("send 12 0x10001 1\nsend 16 0x10006 1 6\n", "--debug-mask 0x3f");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> afterInit;
    for (const std::string& line : run.lines) {
        // Picks three lines by their text, so other debug output between them does not matter.
        // Only their order relative to each other is tested.
        if (line.find("Host cmd 0x10006") != std::string::npos ||
            line.find("GET_PROPERTY:HFI_MSG_SYS_PROPERTY_INFO") != std::string::npos ||
            line.rfind("msg PROPERTY_INFO", 0) == 0) {
            // The first three characters are the kind of line, "dbg" or "msg".
            afterInit.push_back(line.substr(0, 3));
        }
    }
    // Logged by the dispatcher, logged by the handler, then the reply.
    EXPECT_EQ(afterInit, (std::vector<std::string>{"dbg", "dbg", "msg"}));
}

TEST_F(CodecSimTest, QueuedCommandsAreServedInOrderOnOneDoorbell) {
    // Both commands are in the queue before the single doorbell rings. They are identical, yet the
    // first initialises the system and the second is refused as a repeat, so the two replies
    // reveal the order of service.
    const Outcome run = RunScript("boot\nqueue 12 0x10001 1\nqueue 12 0x10001 1\ndoorbell\nrun\n", "--words");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> msgs = Messages(run);
    ASSERT_EQ(msgs.size(), 2u);
    // Thirty characters cover the tag, the size word, the type word and the first two digits of
    // the third word. The rest of the long reply is left open.
    EXPECT_EQ(msgs[0].substr(0, 30), "msg 0x00000b84 0x00020001 0x00");
    EXPECT_EQ(msgs[1], "msg 0x0000001c 0x00021001 0xffffffff 0x00000001 0x00000010 0x00000000 0x00000000");
}

TEST_F(CodecSimTest, ACommandOfTheLargestSizeIsSent) {
    // 4096 bytes, the largest packet the host interface accepts: a ping naming no session.
    std::string ping = "send 4096 0x210002 0xffffffff";
    // The text already holds three words: size, type and session. The loop adds 1021 zeros, which
    // makes 1024 words of four bytes, or 4096 bytes.
    for (int word = 3; word < 1024; ++word) {
        ping += " 0";
    }
    const Outcome run = RunScript("send 12 0x10001 1\n" + ping + "\n" + ping + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> msgs = Messages(run);
    ASSERT_EQ(msgs.size(), 3u);
    // Index 0 is the reply to the initialisation; the two pings follow it.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(msgs[i],
                  "msg SESSION_ERROR session=0xffffffff event=0x2 code=0x1004(INVALID_SESSION) argument=0x0");
    }
}

TEST_F(CodecSimTest, NothingArrivesBeforeTheQueuesAreReady) {
    const Outcome run = RunScript("boot\nrun\n", "--words");
    EXPECT_EQ(run.status, 0) << run.err;
    // Looks at all output lines, not just the messages.
    EXPECT_TRUE(run.lines.empty());
}

TEST_F(CodecSimTest, ARefusedWindowShowsNothingAndTheScriptGoesOn) {
    // A window that is not a multiple of 1 MB: the firmware sets status bit 2 and spins.
    const Outcome run = RunScript("reg 0xE00D2068 0x180000\nboot\nrun\n", "--words");
    // A firmware that stays busy is reported as a note on standard error and does not turn the
    // exit status into a failure.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.err.find(":2: note: the firmware is still busy after 250 ms (status 0x4)"),
              std::string::npos)
        << run.err;
}

TEST_F(CodecSimTest, TheSizeWordIsSentAsGiven) {
    // A wrong size word reaches the firmware unchanged, which refuses it with a bad-size event.
    const Outcome run = RunScript("send 4098 0x10001 1\n", "--words");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(Messages(run).size(), 1u);
    // The fifth word, 0xd, is the event's code. The prefix ends after it, so the last two of the
    // seven words are not fixed.
    EXPECT_EQ(Messages(run)[0].rfind("msg 0x0000001c 0x00021001 0xffffffff 0x00000001 0x0000000d ", 0), 0u)
        << Messages(run)[0];
}

TEST_F(CodecSimTest, StoppedReadingHoldsPacketsUntilTheHostReads) {
    const Outcome run =
        RunScript("send 12 0x10001 1\nhost stop-reading\nsend 12 0x10001 1\nhost read\n", "--words");
    EXPECT_EQ(run.status, 0) << run.err;
    // The count shows that the held reply was neither lost nor delivered twice.
    EXPECT_EQ(Messages(run).size(), 2u);
}

TEST_F(CodecSimTest, HardwareVersionOptionMatchesTheRegisterStatement) {
    const std::string script = "send 12 0x10001 1\n";
    const Outcome byOption = RunScript(script, "--words --hw-version 0x4044010A");
    const Outcome byRegister = RunScript("reg 0xE00E0000 0x4044010A\n" + script, "--words");
    const Outcome byDefault = RunScript(script, "--words");
    EXPECT_EQ(byOption.status, 0);
    // Compares the complete output, so the option and the register write must have the same effect
    // on every packet.
    EXPECT_EQ(byOption.lines, byRegister.lines);
    // If both ways of setting the version were ignored, the comparison above would still pass. The
    // difference from the default run rules that out.
    EXPECT_NE(byOption.lines, byDefault.lines);
}

TEST_F(CodecSimTest, PowerCollapseThenNormalService) {
    // The 0x10002 command has to come before the collapse: straight after initialisation the
    // program refuses it as not ready, as the last case of BadScriptsNameTheLine shows.
    const Outcome run =
        RunScript("send 12 0x10001 1\nsend 8 0x10002\ncollapse\nsend 12 0x10001 1\n", "--words");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> msgs = Messages(run);
    // The 0x10002 command prints no message line, so only the two initialisations are counted.
    ASSERT_EQ(msgs.size(), 2u);
    // Served after the warm resume: the repeated initialisation is refused as before the collapse.
    EXPECT_EQ(msgs[1], "msg 0x0000001c 0x00021001 0xffffffff 0x00000001 0x00000010 0x00000000 0x00000000");
}

TEST_F(CodecSimTest, FirmwareHaltEndsWithHaltedAndTheFailureReason) {
    // No queue table: the host driver's check on its queues fails.
    const Outcome run = RunScript("reg 0xE00D2054 0\nboot\nsend 12 0x10001 1\n", "--words");
    // A halted firmware gives status 1, distinct from 0 for a finished script and 2 for a bad
    // script or option.
    EXPECT_EQ(run.status, 1);
    // Two lines are needed before size() - 2 is used as an index, since the unsigned subtraction
    // would wrap on a shorter output. The last line is the reason and the one before it is
    // "halted".
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[run.lines.size() - 2], "halted");
    EXPECT_NE(run.lines.back().find("Err_Fatal - quarn_hfi_queue:"), std::string::npos) << run.lines.back();
}

// Each run is a process of its own, loaded wherever the host puts it: what the firmware reports must not
// depend on that.
TEST_F(CodecSimTest, TheBuiltInScriptPrintsTheSameInEveryRun) {
    for (const char* options : {"", "--words", "--debug-mask 0x3f", "--words --debug-mask 0x3f"}) {
        const Outcome first = Exec(options);
        const Outcome second = Exec(options);
        EXPECT_EQ(first.status, 0) << options;
        // Two empty outputs would also be equal, so the run must have printed something.
        EXPECT_FALSE(first.lines.empty()) << options;
        EXPECT_EQ(first.lines, second.lines) << options;
    }
}

TEST_F(CodecSimTest, TheSameFatalStopGivesTheSameSystemErrorWordsInEveryRun) {
    // The host's test trigger for a fatal stop, after system initialisation.
    const std::string script = "send 12 0x10001 1\nsend 12 0x10101 1\n";
    const Outcome first = RunScript(script, "--words");
    const Outcome second = RunScript(script, "--words");
    EXPECT_EQ(first.status, 1);
    // Covers every word of both runs, including the interrupted address that the pattern below
    // leaves open.
    EXPECT_EQ(first.lines, second.lines);
    const std::vector<std::string> msgs = Messages(first);
    ASSERT_EQ(msgs.size(), 2u); // the initialisation's reply, then the system error of the stop
    // Word 5, the address the latest interrupt interrupted, is a code address of the image (below its
    // data at 0x100000).
    const std::regex event("msg 0x0000001c 0x00021001 0x000000ff 0x00000001 0x00000001 0x000([0-9a-f]{5}) "
                           "0x00000000");
    // The pattern fixes the top three hex digits of the address at zero, so any value up to
    // 0x000fffff passes.
    EXPECT_TRUE(std::regex_match(msgs[1], event)) << msgs[1];
}

TEST_F(CodecSimTest, BadScriptsNameTheLine) {
    struct Case {
        const char* script;
        const char* where;
    } cases[] = {
        {"boot\nfly away\n", ":2: unknown statement 'fly'"},
        {"# comment\n\nsend 12\n", ":3: 'send' needs at least the size and type words"},
        {"send 12 0x1000G 1\n", ":1: bad number '0x1000G'"},
        {"send 12 -1 1\n", ":1: bad number '-1'"},
        {"send 0x100000000 1\n", ":1: bad number '0x100000000'"},
        {"reg 0xE00D2064\n", ":1: 'reg' needs an address and a value"},
        {"run now\n", ":1: 'run' takes no arguments"},
        {"host jump\n", ":1: 'host' takes 'stop-reading' or 'read'"},
        {"send 12 0x10001 1\ncollapse\n", ":2: the firmware is not ready for a power collapse"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunScript(c.script);
        EXPECT_EQ(run.status, 2) << c.script;
        // A search rather than a prefix test, because the text before the line number differs
        // between runs.
        EXPECT_NE(run.err.find(c.where), std::string::npos) << c.script << " -> " << run.err;
    }
}

TEST_F(CodecSimTest, HardwareLogListsEngineRunsThenViolations) {
    // The host starts both engines of core 0 itself, the pixel engine with a window outside memory and
    // the stream engine without its slice commands.
    const Outcome run = RunScript("send 12 0x10001 1\n"
                                  "reg 0xE0003A54 0x1062\nreg 0xE0003A50 0x70000000\n"
                                  "reg 0xE0003AD4 0x1062\nreg 0xE0003AD0 0x200\n"
                                  "reg 0xE0001404 1\nreg 0xE0000C30 0x80\nrun\n",
                                  "--hw-log");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> hw;
    for (const std::string& line : run.lines) {
        // Both kinds go into one list, which keeps their order relative to each other.
        if (line.rfind("hw ", 0) == 0 || line.rfind("violation ", 0) == 0) {
            hw.push_back(line);
        }
    }
    // Two engine starts, then three violations.
    ASSERT_EQ(hw.size(), 5u);
    EXPECT_EQ(hw[0].rfind("hw core0 VPP start=", 0), 0u);
    // The value is the one the script wrote to start the engine: 1 at 0xE0001404 here, and 0x80 at
    // 0xE0000C30 for the second entry.
    EXPECT_NE(hw[0].find(" value=0x1"), std::string::npos);
    EXPECT_EQ(hw[1].rfind("hw core0 SDE start=", 0), 0u);
    EXPECT_NE(hw[1].find(" value=0x80"), std::string::npos);
    EXPECT_EQ(hw[2].rfind("violation core0 at ", 0), 0u);
    EXPECT_NE(hw[3].find("VPP run uses VPP window 0x1062"), std::string::npos);
    // An H.264 stream-engine start reads its slice commands from window 0x1051, which is not programmed.
    EXPECT_NE(hw[4].find("SDE start without a slice command ring in window 0x1051"), std::string::npos);
}

TEST_F(CodecSimTest, BadScriptRunsNothing) {
    const Outcome run = RunScript("send 12 0x10001 1\nsend twelve\n");
    EXPECT_EQ(run.status, 2);
    // The first statement is valid and would have printed a reply. No output means that the whole
    // script is checked before any of it runs.
    EXPECT_TRUE(run.lines.empty());
}

TEST_F(CodecSimTest, OptionsAndHelp) {
    const Outcome help = Exec("--help");
    // Help that was asked for goes to standard output with status 0, while the errors below go to
    // standard error with status 2.
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0].rfind("usage: codec-sim [--script FILE] [--words] [--hw-log] [--hw-version V] "
                                  "[--fuses V] [--debug-mask M]",
                                  0),
              0u);
    // "--script" and "--fuses" stand last on the command line and so lack their value. The others
    // are an unknown option, a malformed number and a file that cannot be opened.
    for (const char* bad : {"--frobnicate", "--script", "--fuses", "--debug-mask 0xQ",
                            "--script /nonexistent/codec-sim-script"}) {
        const Outcome run = Exec(bad);
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_TRUE(run.lines.empty()) << bad;
        EXPECT_FALSE(run.err.empty()) << bad;
    }
}

} // namespace
