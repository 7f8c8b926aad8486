// The form browser stand-in: what a form shows under its conditions, values through buffer stores and
// variables, callbacks in the order the UEFI specification gives with their action requests, gotos within and
// across form sets, checks, input pop-ups, defaults, nested SendForm and IFR updated while a form is open.
#include "hii/hii_stand_ins.h"
#include "hii/tests/hii_test_support.h"
#include "hii/tests/ifr_builder.h"

#include "devpath/device_path_text.h"
#include "text_screen.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace simvm::hii {
namespace {

using namespace testing;

const EFI_GUID kSetA = {0xA1A1A1A1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kSetB = {0xB2B2B2B2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
const EFI_GUID kSetC = {0xC3C3C3C3, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
const EFI_GUID kStore = {0x5A5A5A5A, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}};

// A hardware vendor path with the GUID's first byte as its mark, and the end node.
std::vector<std::uint8_t> VendorPath(std::uint8_t mark) {
    // The length 20 is the four-byte node header plus the 16 GUID bytes pushed below.
    std::vector<std::uint8_t> path = {0x01, 0x04, 20, 0};
    for (int i = 0; i < 16; ++i) {
        // The GUID is mark, mark + 1 and so on up to mark + 15. The tests choose marks 0x10 apart,
        // so the paths of two drivers in one test always differ.
        path.push_back(static_cast<std::uint8_t>(mark + i));
    }
    path.insert(path.end(), {0x7F, 0xFF, 4, 0});
    return path;
}

// A form driver: a device path, one buffer store "Cfg" answered through routing, and callbacks handed to a
// test function (which answers EFI_UNSUPPORTED when there is none).
class FormDriver {
public:
    using OnCallback = std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                                EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*)>;
    // Fills the protocol table with lambdas that capture nothing, as they must turn into plain
    // function pointers; each finds its driver again through Of(). The installed protocols point
    // into this object, so it must stay at its address for as long as the browser may use its
    // handle.
    FormDriver(dxe::DxeCore& core, HiiStandIns& hii, std::uint8_t mark, std::vector<std::uint8_t> store)
        : store(std::move(store)), core_(core), hii_(hii), path_(VendorPath(mark)) {
        table_.self = this;
        table_.access.ExtractConfig = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL* p, const EFI_STRING request,
                                         EFI_STRING* progress, EFI_STRING* results) EFIAPI {
            FormDriver& self = Of(p);
            *progress = request;
            // The blocks named in the request are ignored and the whole store is returned. The
            // drivers created with an empty store go with forms that declare no buffer store, so
            // they have nothing to extract.
            const std::u16string text =
                self.Header() + u"&OFFSET=0&WIDTH=" + FormatHexNumber(self.store.size(), 4);
            // The conversion sets its progress inside the local text, which is gone on return. It
            // is therefore kept apart from the caller's progress, which must point into the
            // caller's request.
            EFI_STRING block_progress = nullptr;
            return self.hii_.Routing().BlockToConfig(text.c_str(), self.store.data(), self.store.size(),
                                                     results, &block_progress);
        };
        table_.access.RouteConfig = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL* p,
                                       const EFI_STRING configuration, EFI_STRING* progress) EFIAPI {
            FormDriver& self = Of(p);
            // Counted before the conversion, so even a failed attempt shows. Tests use a count of
            // 0 to prove that nothing was submitted.
            ++self.routes;
            // A local copy, because the conversion may write a different size back. The length of
            // the vector is the limit for what a configuration can change.
            UINTN size = self.store.size();
            return self.hii_.Routing().ConfigToBlock(configuration, self.store.data(), &size, progress);
        };
        table_.access.Callback = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL* p, EFI_BROWSER_ACTION action,
                                    EFI_QUESTION_ID id, UINT8 type, EFI_IFR_TYPE_VALUE* value,
                                    EFI_BROWSER_ACTION_REQUEST* request) EFIAPI -> EFI_STATUS {
            FormDriver& self = Of(p);
            // Logged before the test function runs, so calls that end as unsupported are in the
            // log too, and calls nested inside the handler come after it.
            self.log.push_back(std::to_string(action) + ":" + std::to_string(id));
            return self.on_callback ? self.on_callback(action, id, type, value, request) : EFI_UNSUPPORTED;
        };
        // The handle is still null here, so the first call creates it and the second adds to it.
        // Both protocols must be on the same handle: routing finds the driver by its path and then
        // calls its config access protocol.
        core_.InstallProtocol(&handle, gEfiDevicePathProtocolGuid, path_.data());
        core_.InstallProtocol(&handle, gEfiHiiConfigAccessProtocolGuid, &table_.access);
    }
    // Built from the same bytes as the installed device path, which is what makes the header lead
    // back to this driver.
    std::u16string Header() const { return BuildConfigHeader(kStore, u"Cfg", path_.data(), path_.size()); }
    const std::vector<std::uint8_t>& Path() const { return path_; }

    EFI_HANDLE handle = nullptr;
    std::vector<std::uint8_t> store;
    // May be replaced between two SendForm calls. It usually captures locals of the test by
    // reference, so it must not be called after the test body ends.
    OnCallback on_callback;
    std::vector<std::string> log; // "action:question"
    int routes = 0;

private:
    // The access member must stay first: the protocol pointer is then also the address of the
    // Table, and Of() relies on this to reach self.
    struct Table {
        EFI_HII_CONFIG_ACCESS_PROTOCOL access;
        FormDriver* self;
    };
    static FormDriver& Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL* p) {
        return *reinterpret_cast<const Table*>(p)->self;
    }
    dxe::DxeCore& core_;
    HiiStandIns& hii_;
    std::vector<std::uint8_t> path_;
    Table table_{};
};

// Runs the browser from a script. SendForm does not return until the form is left, so a test
// queues its steps first and then calls Send(). The idle hook runs one step at each wait for a
// key; the step checks what is shown and types the keys that lead to the next wait.
class FormBrowserTest : public ::testing::Test {
protected:
    FormBrowserTest() {
        core_.SetIdleHook([this] {
            if (!steps_.empty()) {
                // The step is taken off the queue before it runs, so if it leads to another wait,
                // the following step comes next and not the same one again. With an empty queue
                // the hook does nothing and no key arrives.
                auto step = std::move(steps_.front());
                steps_.pop_front();
                step();
            }
        });
    }
    // String tokens follow the position in the list, starting at 1: strings[0] is token 1, which
    // the form sets here use as their title. Token 0 stands for no string. Adding a string
    // anywhere but at the end shifts the tokens used in the opcodes.
    EFI_HII_HANDLE Register(const EFI_GUID& list, const Bytes& ifr, EFI_HANDLE driver,
                            std::vector<std::u16string> strings) {
        EFI_HII_HANDLE handle = nullptr;
        const auto bytes = PackageList(list, {FormsPackage(ifr), StringPackage("en-US", std::move(strings))});
        EXPECT_EQ(hii_.Database().NewPackageList(AsList(bytes), driver, &handle), EFI_SUCCESS);
        return handle;
    }
    // Steps run one at a time whenever the browser waits for a key.
    void Then(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void Keys(std::initializer_list<ScreenKey> keys) {
        // The keys are copied into a vector because the array behind an initializer_list does not
        // live until the step runs.
        Then([this, list = std::vector<ScreenKey>(keys)] {
            // All keys are typed in a single step, so the browser works through them without an
            // idle check in between.
            for (const auto& key : list) {
                core_.Console().TypeKey(key);
            }
        });
    }
    static ScreenKey Scan(std::uint16_t scan) { return ScreenKey{scan, 0}; }
    static ScreenKey Char(char16_t c) { return ScreenKey{0, c}; }
    FormView View() {
        auto view = hii_.Forms().View();
        EXPECT_TRUE(view.has_value());
        // With no form open the failure is recorded, and an empty view lets the step go on without
        // reading an empty optional.
        return view.value_or(FormView{});
    }
    // The result points into the view passed in, so the view has to outlive it. Item(View(),
    // 3)->value is fine because the temporary lives until the end of the full expression.
    const ViewItem* Item(const FormView& view, EFI_QUESTION_ID id) {
        for (const auto& item : view.items) {
            if (item.question == id) {
                return &item;
            }
        }
        ADD_FAILURE() << "no question " << id;
        // Never returns null, so callers can dereference at once. Static, because the pointer is
        // used after the return.
        static ViewItem none;
        return &none;
    }
    // Looks at one row at a time, so a text wrapped over two rows is not found.
    bool ScreenHas(const std::u16string& text) {
        for (unsigned row = 0; row < core_.Screen().Rows(); ++row) {
            if (core_.Screen().Row(row).find(text) != std::u16string::npos) {
                return true;
            }
        }
        return false;
    }
    EFI_STATUS Send(EFI_HII_HANDLE handle, const EFI_GUID* set,
                    EFI_BROWSER_ACTION_REQUEST* request = nullptr) {
        // 0xFF is none of the action requests, so a value left unwritten would stand out.
        EFI_BROWSER_ACTION_REQUEST local = 0xFF;
        EFI_FORM_BROWSER2_PROTOCOL* browser = hii_.Browser().Protocol();
        // Form id 0 asks for the first form of the set, and the null screen descriptor for the
        // default area.
        const EFI_STATUS status = browser->SendForm(browser, &handle, 1, const_cast<EFI_GUID*>(set), 0,
                                                    nullptr, request != nullptr ? request : &local);
        // Steps left over mean that the browser returned before the script was through, and their
        // checks never ran. Without this line such a test could pass.
        EXPECT_TRUE(steps_.empty()) << steps_.size() << " steps left";
        return status;
    }

    dxe::DxeCore core_;
    HiiStandIns hii_{core_};
    std::deque<std::function<void()>> steps_;
};

// Question 1 controls the other two: the one-of is suppressed while it is 1, the numeric is grey
// while it is 0. Toggling it once must turn both around, and the store must not change until F10.
TEST_F(FormBrowserTest, ConditionsDecideWhatIsShownGreyOrGoneAndValuesTravelThroughTheStore) {
    // Byte 0 is the check box (off), byte 1 the one-of (1, "Fast") and byte 2 the numeric (3).
    FormDriver driver(core_, hii_, 0x10, {0, 1, 3, 0});
    const Bytes ifr = Cat({FormSet(kSetA, 1, 0),
                           BufferStore(kStore, 1, 4, "Cfg"),
                           Form(1, 2),
                           Banner(11, 1, 2),
                           Subtitle(3),
                           CheckBox(1, 1, 0, 4, 5, 0),
                           SuppressIf(),
                           EqIdVal(1, 1),
                           OneOf(2, 1, 1, 6, 0, 0),
                           Option(7, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1),
                           Option(8, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2),
                           End(),
                           End(),
                           GreyOutIf(),
                           EqIdVal(1, 0),
                           Numeric(3, 1, 2, 9, 0, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 10, 1),
                           End(),
                           End(),
                           DisableIf(),
                           Plain(EFI_IFR_TRUE_OP),
                           Text(10, 0, 0),
                           End(),
                           End(),
                           End()});
    EFI_HII_HANDLE handle = Register(kSetA, ifr, driver.handle,
                                     {u"Set", u"Main", u"Settings", u"Enable", u"Turns it on", u"Mode",
                                      u"Fast", u"Slow", u"Level", u"Never", u"Banner text"});
    Then([&] {
        const FormView view = View();
        EXPECT_EQ(view.title, u"Main");
        EXPECT_FALSE(Item(view, 1)->hidden);
        // A clear check box has a single space as its value, a set one "X".
        EXPECT_EQ(Item(view, 1)->value, u" ");
        EXPECT_TRUE(Item(view, 1)->highlighted);
        EXPECT_EQ(Item(view, 2)->value, u"Fast");
        EXPECT_TRUE(Item(view, 3)->grey);
        EXPECT_FALSE(Item(view, 3)->selectable);
        // A disabled statement stays in the list as a hidden item, the last one here, instead of
        // being left out.
        EXPECT_TRUE(view.items.back().hidden); // disable-if TRUE
        EXPECT_EQ(view.items.back().kind, "text");
        EXPECT_TRUE(ScreenHas(u"Turns it on"));
        // The banner is aligned to the right in its line: its 11 characters take columns 68 to 78.
        EXPECT_EQ(core_.Screen().Row(1).substr(68, 11), u"Banner text");
        EXPECT_FALSE(ScreenHas(u"Never"));
        core_.Console().TypeKey(Char(u' '));
    });
    Then([&] {
        const FormView view = View();
        EXPECT_EQ(Item(view, 1)->value, u"X");
        EXPECT_TRUE(Item(view, 2)->hidden);
        EXPECT_TRUE(Item(view, 3)->selectable);
        EXPECT_TRUE(ScreenHas(u"[X]"));
        EXPECT_EQ(driver.store, (std::vector<std::uint8_t>{0, 1, 3, 0})); // nothing saved yet
        // One step down from the check box reaches the numeric, since the suppressed one-of
        // between them is passed over. '+' then raises it by its step of 1, from 3 to 4.
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Char(u'+'));
    });
    Then([&] {
        EXPECT_EQ(Item(View(), 3)->value, u"4");
        core_.Console().TypeKey(Scan(SCAN_F10));
    });
    Then([&] {
        // Check box and numeric are saved together by one route call, and the byte of the
        // suppressed one-of keeps its value 1.
        EXPECT_EQ(driver.store, (std::vector<std::uint8_t>{1, 1, 4, 0}));
        EXPECT_EQ(driver.routes, 1);
        // Everything is saved, so Esc leaves without asking.
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    EFI_BROWSER_ACTION_REQUEST request = 0xFF;
    EXPECT_EQ(Send(handle, &kSetA, &request), EFI_SUCCESS);
    EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_FALSE(hii_.Forms().View().has_value());
    EXPECT_FALSE(
        hii_.Browser().StoreBytes(kStore, u"Cfg").has_value()); // the store is closed with the form set
}

// Neither question has a store, so the value of question 10 comes from the driver's RETRIEVE
// answer. The log written by FormDriver is what proves the order.
TEST_F(FormBrowserTest, CallbacksComeInTheirOrderAndTheFormMayChangeWhileItOpens) {
    FormDriver driver(core_, hii_, 0x20, {});
    const Bytes ifr = Cat({FormSet(kSetA, 1, 0), Form(1, 2), OneOf(10, 0, 0, 3, 0, EFI_IFR_FLAG_CALLBACK),
                           Option(4, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1), Option(5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2),
                           End(), Action(11, 6, 0, EFI_IFR_FLAG_CALLBACK), End(), End()});
    const std::vector<std::u16string> strings = {u"Set", u"Main",  u"Choice", u"One",
                                                 u"Two", u"Leave", u"Added"};
    EFI_HII_HANDLE handle = Register(kSetA, ifr, driver.handle, strings);
    std::vector<std::uint64_t> changed_values;
    driver.on_callback = [&](EFI_BROWSER_ACTION action, EFI_QUESTION_ID id, UINT8 type,
                             EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) -> EFI_STATUS {
        if (action == EFI_BROWSER_ACTION_FORM_OPEN && id == 10) {
            // The form gets a subtitle while it opens, as a driver updating its form between labels does.
            const Bytes updated = Cat(
                {FormSet(kSetA, 1, 0), Form(1, 2), Subtitle(7), OneOf(10, 0, 0, 3, 0, EFI_IFR_FLAG_CALLBACK),
                 Option(4, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1), Option(5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2), End(),
                 Action(11, 6, 0, EFI_IFR_FLAG_CALLBACK), End(), End()});
            // The new list holds a forms package only. The subtitle's token 7 still gives "Added",
            // so the strings registered before stay in use.
            EXPECT_EQ(hii_.Database().UpdatePackageList(handle,
                                                        AsList(PackageList(kSetA, {FormsPackage(updated)}))),
                      EFI_SUCCESS);
        }
        if (action == EFI_BROWSER_ACTION_RETRIEVE && id == 10) {
            EXPECT_EQ(type, EFI_IFR_TYPE_NUM_SIZE_8);
            // Selects the option with value 2, which the first step sees as "Two".
            value->u8 = 2;
            return EFI_SUCCESS;
        }
        if (action == EFI_BROWSER_ACTION_CHANGED && id == 10) {
            // Records what the driver is told after the change; the handler then falls through to
            // the unsupported answer, which does not undo the choice.
            changed_values.push_back(value->u8);
        }
        if (action == EFI_BROWSER_ACTION_CHANGED && id == 11) {
            EXPECT_EQ(type, EFI_IFR_TYPE_ACTION);
            *request = EFI_BROWSER_ACTION_REQUEST_EXIT;
            return EFI_SUCCESS;
        }
        return EFI_UNSUPPORTED;
    };
    Then([&] {
        const FormView view = View();
        // The browser read the opcodes again after the form-open callbacks; otherwise the one-of
        // would still come first.
        EXPECT_EQ(view.items.front().prompt, u"Added");
        EXPECT_EQ(Item(view, 10)->value, u"Two");
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    Then([&] {
        const FormView view = View();
        EXPECT_EQ(view.kind, "options");
        ASSERT_EQ(view.items.size(), 2u);
        // The pop-up starts on the current value, the second option. One step up therefore chooses
        // "One", with value 1.
        EXPECT_TRUE(view.items[1].highlighted);
        core_.Console().TypeKey(Scan(SCAN_UP));
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    // Moves on to the action and fires it. Its handler asks for an exit, so the script needs no
    // Esc.
    Keys({Scan(SCAN_DOWN), Char(CHAR_CARRIAGE_RETURN)});
    EFI_BROWSER_ACTION_REQUEST request = 0xFF;
    EXPECT_EQ(Send(handle, &kSetA, &request), EFI_SUCCESS);
    // The exit request is carried out by the browser itself, and the caller is told of nothing
    // left to do.
    EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
    // 3 is form open, 2 retrieve, 0 changing, 1 changed and 4 form close. Both questions are
    // opened before question 10 is retrieved, each change is announced before it is reported, and
    // both are closed at the end. The action has no value and is not retrieved.
    EXPECT_EQ(driver.log, (std::vector<std::string>{"3:10", "3:11", "2:10", "0:10", "1:10", "0:11", "1:11",
                                                    "4:10", "4:11"}));
    EXPECT_EQ(changed_values, (std::vector<std::uint64_t>{1}));
}

TEST_F(FormBrowserTest, AResetRequestOrASavedResetRequiringQuestionReachesTheCaller) {
    static const EFI_GUID kVariableGuid = {0x11223344, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};
    FormDriver driver(core_, hii_, 0x30, {});
    // The size is given as 2 because the data begins with a zero byte, which would end it as a C
    // string. The check box is byte 0 (off), the numeric byte 1 (5).
    ASSERT_EQ(core_.Variables().Set(u"Opt", &kVariableGuid, 7, 2, "\x00\x05"), EFI_SUCCESS);
    // The questions use a variable store, so the values are read from and saved to "Opt" without
    // the driver's config access protocol.
    const Bytes ifr = Cat({FormSet(kSetA, 1, 0), VariableStore(2, kVariableGuid, 7, 2, "Opt"), Form(1, 2),
                           CheckBox(1, 2, 0, 3, 0, EFI_IFR_FLAG_RESET_REQUIRED),
                           Numeric(2, 2, 1, 4, 0, 0, EFI_IFR_DISPLAY_UINT_HEX, 0, 0xFF, 1), End(),
                           Action(3, 5, 0, EFI_IFR_FLAG_CALLBACK), End(), End()});
    EFI_HII_HANDLE handle =
        Register(kSetA, ifr, driver.handle, {u"Set", u"Main", u"Reboot me", u"Hex", u"Reset"});
    Then([&] {
        EXPECT_EQ(Item(View(), 2)->value, u"0x5");
        // Nothing has been changed yet. The check further down, after F10, has the flag set by the
        // saved check box.
        EXPECT_EQ(hii_.Forms().Extension()->IsResetRequired(), FALSE);
        core_.Console().TypeKey(Char(u' '));
        core_.Console().TypeKey(Scan(SCAN_F10));
    });
    Then([&] {
        const auto* stored = core_.Variables().Find(u"Opt", kVariableGuid);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->data, (std::vector<std::uint8_t>{1, 5}));
        // Saving keeps the attributes the variable had.
        EXPECT_EQ(stored->attributes, 7u);
        EXPECT_EQ(hii_.Forms().Extension()->IsResetRequired(), TRUE);
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    EFI_BROWSER_ACTION_REQUEST request = 0xFF;
    EXPECT_EQ(Send(handle, &kSetA, &request), EFI_SUCCESS);
    // No callback asked for this reset: it comes from saving a question flagged as requiring one,
    // and is reported when the form is left.
    EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_RESET);

    // A callback's reset request ends SendForm at once.
    driver.on_callback = [](EFI_BROWSER_ACTION action, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE*,
                            EFI_BROWSER_ACTION_REQUEST* request) -> EFI_STATUS {
        if (action == EFI_BROWSER_ACTION_CHANGED) {
            *request = EFI_BROWSER_ACTION_REQUEST_RESET;
            return EFI_SUCCESS;
        }
        return EFI_UNSUPPORTED;
    };
    // End jumps to the last item, the action, and Enter fires it. No Esc follows, because the
    // callback's request alone must close the form.
    Keys({Scan(SCAN_END), Char(CHAR_CARRIAGE_RETURN)});
    EXPECT_EQ(Send(handle, &kSetA, &request), EFI_SUCCESS);
    EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_RESET);
}

// Three kinds of goto start from A: to form 2 of the same set, to set B by GUID, and to set C by
// GUID with a device path in string 8. A change left unsaved on the way must survive these visits
// and be asked about only when A itself is left.
TEST_F(FormBrowserTest, GotosReachFormsOfTheSetOtherSetsByGuidAndDriversByDevicePathText) {
    FormDriver a(core_, hii_, 0x40, {0});
    FormDriver b(core_, hii_, 0x50, {});
    FormDriver c(core_, hii_, 0x60, {});
    // The text of c's path, as the device-path-to-text stand-in writes it.
    const std::string c_text =
        *devpath::PathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(c.Path().data()));
    const std::u16string c_path(c_text.begin(), c_text.end());
    const Bytes set_a = Cat({FormSet(kSetA, 1, 0), BufferStore(kStore, 1, 1, "Cfg"), Form(1, 2),
                             Goto(2, 3, 0, 20), GotoSet(kSetB, 0, 4, 0, 21), GotoSet(kSetC, 0, 5, 0, 22, 8),
                             End(), Form(2, 6), CheckBox(1, 1, 0, 7, 0, 0), End(), End()});
    EFI_HII_HANDLE handle_a = Register(
        kSetA, set_a, a.handle, {u"A", u"A main", u"To sub", u"To B", u"To C", u"A sub", u"Flag", c_path});
    // The handles of B and C are not kept, as Send() gets the handle of A only. The browser has to
    // find the other sets in the database.
    Register(kSetB, Cat({FormSet(kSetB, 1, 0), Form(1, 2), Subtitle(3), End(), End()}), b.handle,
             {u"B", u"B main", u"In B"});
    Register(kSetC, Cat({FormSet(kSetC, 1, 0), Form(1, 2), End(), End()}), c.handle, {u"C", u"C main"});

    Keys({Char(CHAR_CARRIAGE_RETURN)});
    Then([&] {
        EXPECT_EQ(View().title, u"A sub");
        core_.Console().TypeKey(Char(u' ')); // an unsaved change
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    Then([&] {
        EXPECT_EQ(View().title, u"A main"); // same form set: no question asked
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    Then([&] {
        const FormView view = View();
        EXPECT_EQ(view.title, u"B main");
        // EFI_GUID is a plain C struct without a comparison operator, so the bytes are compared.
        EXPECT_EQ(std::memcmp(&view.form_set, &kSetB, sizeof(EFI_GUID)), 0);
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    Then([&] {
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    Then([&] {
        EXPECT_EQ(View().title, u"C main");
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    Keys({Scan(SCAN_ESC)});
    Then([&] {
        const FormView view = View();
        // The question concerns the check box changed on form 2, which is still pending after the
        // visits to B and C.
        EXPECT_EQ(view.kind, "message"); // leaving the set with its change unsaved
        core_.Console().TypeKey(Char(u'n'));
    });
    EXPECT_EQ(Send(handle_a, &kSetA), EFI_SUCCESS);
    // Answering 'n' drops the change: no route call was made and the driver's byte is still 0.
    EXPECT_EQ(a.routes, 0);
    EXPECT_EQ(a.store, (std::vector<std::uint8_t>{0}));
}

TEST_F(FormBrowserTest, TheDriverSeesAndChangesTheBrowsersUncommittedCopy) {
    FormDriver driver(core_, hii_, 0x70, {0, 0});
    const Bytes ifr =
        Cat({FormSet(kSetA, 1, 0), BufferStore(kStore, 1, 2, "Cfg"), Form(1, 2),
             CheckBox(1, 1, 0, 3, 0, EFI_IFR_FLAG_CALLBACK),
             Numeric(2, 1, 1, 4, 0, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 20, 1), End(), End(), End()});
    EFI_HII_HANDLE handle = Register(kSetA, ifr, driver.handle, {u"Set", u"Main", u"Flag", u"Level"});
    std::u16string seen;
    driver.on_callback = [&](EFI_BROWSER_ACTION action, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE*,
                             EFI_BROWSER_ACTION_REQUEST*) -> EFI_STATUS {
        // The work is done on the changed callback only, so the text read below is the state right
        // after the toggle.
        if (action != EFI_BROWSER_ACTION_CHANGED) {
            return EFI_UNSUPPORTED;
        }
        EFI_FORM_BROWSER2_PROTOCOL* browser = hii_.Browser().Protocol();
        CHAR16 text[128];
        // Sizes are in bytes, so this is 256 for the 128 characters.
        UINTN size = sizeof(text);
        EXPECT_EQ(browser->BrowserCallback(browser, &size, text, TRUE, &kStore, u"Cfg"), EFI_SUCCESS);
        seen = text;
        // Changes byte 1, the numeric, while the callback for the check box at byte 0 is still
        // running.
        std::u16string apply = u"OFFSET=1&WIDTH=1&VALUE=09";
        size = (apply.size() + 1) * 2;
        EXPECT_EQ(browser->BrowserCallback(browser, &size, apply.data(), FALSE, &kStore, u"Cfg"),
                  EFI_SUCCESS);
        return EFI_SUCCESS;
    };
    Keys({Char(u' ')});
    Then([&] {
        // The low byte is 1: the new value is already in the browser's copy when the driver hears
        // of the change. The driver's own store, checked below, still has zeros.
        EXPECT_EQ(seen, u"OFFSET=0000&WIDTH=0002&VALUE=0001");
        // The browser takes up the value written by the callback before it draws the form again.
        EXPECT_EQ(Item(View(), 2)->value, u"9");
        EXPECT_EQ(driver.store, (std::vector<std::uint8_t>{0, 0}));
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    // Answers the question Esc brings up. The change made by the callback is saved together with
    // the user's.
    Keys({Char(u'y')});
    EXPECT_EQ(Send(handle, &kSetA), EFI_SUCCESS);
    EXPECT_EQ(driver.store, (std::vector<std::uint8_t>{1, 9})); // saved on the way out
}

// Two checks at different times: inconsistent-if refuses a value as it is entered, no-submit-if
// lets the value stand and refuses the save. Expressions are in postfix order, so THIS, 5,
// GREATER_THAN means "this value > 5".
TEST_F(FormBrowserTest, ChecksRefuseValuesAndSavingWithTheirMessages) {
    FormDriver driver(core_, hii_, 0x80, {0, 0});
    const Bytes ifr =
        Cat({FormSet(kSetA, 1, 0), BufferStore(kStore, 1, 2, "Cfg"), Form(1, 2),
             Numeric(3, 1, 0, 3, 0, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 10, 1), InconsistentIf(4),
             Plain(EFI_IFR_THIS_OP), Uint(5, 1), Plain(EFI_IFR_GREATER_THAN_OP), End(), End(),
             CheckBox(1, 1, 1, 5, 0, 0, 0, true), NoSubmitIf(6), EqIdVal(1, 1), End(), End(), End(), End()});
    EFI_HII_HANDLE handle = Register(kSetA, ifr, driver.handle,
                                     {u"Set", u"Main", u"Level", u"Too high", u"Flag", u"Not allowed"});
    Keys({Char(CHAR_CARRIAGE_RETURN)});
    Then([&] {
        EXPECT_EQ(View().kind, "input");
        // 7 lies within the numeric's range of 0 to 10, so it is the expression and not the range
        // that refuses it.
        for (char16_t c : std::u16string(u"7")) {
            core_.Console().TypeKey(Char(c));
        }
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    Then([&] {
        const FormView view = View();
        EXPECT_EQ(view.kind, "message");
        EXPECT_EQ(view.items.front().prompt, u"Too high");
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    Then([&] {
        // The refused value is dropped and the old one stays.
        EXPECT_EQ(Item(View(), 3)->value, u"0");
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Char(u' '));
        // The check box is now 1, the very value its no-submit condition forbids, so F10 brings a
        // message instead of saving.
        core_.Console().TypeKey(Scan(SCAN_F10));
    });
    Then([&] {
        EXPECT_EQ(View().items.front().prompt, u"Not allowed");
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
        // The first Enter closes the message. The change is still unsaved, so Esc brings the
        // question, which 'n' answers.
        core_.Console().TypeKey(Scan(SCAN_ESC));
        core_.Console().TypeKey(Char(u'n'));
    });
    EXPECT_EQ(Send(handle, &kSetA), EFI_SUCCESS);
    EXPECT_EQ(driver.routes, 0);
}

TEST_F(FormBrowserTest, StringsOrderedListsAndDefaults) {
    // Bytes 0 to 7 hold the string (three characters and a terminator of two bytes each), 8 to 10
    // the ordered list, 12 the one-of and 13 the numeric.
    FormDriver driver(core_, hii_, 0x90, std::vector<std::uint8_t>(16, 0));
    // The list is stored as option values in their order, so 1, 2, 3 reads "First, Second, Third".
    driver.store[8] = 1;
    driver.store[9] = 2;
    driver.store[10] = 3;
    const Bytes ifr = Cat({FormSet(kSetA, 1, 0), BufferStore(kStore, 1, 16, "Cfg"), DefaultStore(0, 0),
                           Form(1, 2), String(1, 1, 0, 3, 0, 0, 1, 3), OrderedList(2, 1, 8, 4, 0, 0, 3),
                           Option(5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1), Option(6, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2),
                           Option(7, 0, EFI_IFR_TYPE_NUM_SIZE_8, 3), End(), OneOf(3, 1, 12, 8, 0, 0),
                           Option(5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1),
                           Option(6, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2), End(),
                           Numeric(4, 1, 13, 9, 0, 0, EFI_IFR_DISPLAY_UINT_DEC, 0, 9, 1),
                           Default(0, EFI_IFR_TYPE_NUM_SIZE_8, 5, 1), End(), End(), End()});
    EFI_HII_HANDLE handle =
        Register(kSetA, ifr, driver.handle,
                 {u"Set", u"Main", u"Name", u"Order", u"First", u"Second", u"Third", u"Pick", u"Count"});
    // Enter opens the input, four characters are typed and Enter accepts. The fourth goes over the
    // maximum and is ignored.
    Keys({Char(CHAR_CARRIAGE_RETURN), Char(u'a'), Char(u'b'), Char(u'c'), Char(u'd'),
          Char(CHAR_CARRIAGE_RETURN)});
    Then([&] {
        EXPECT_EQ(Item(View(), 1)->value, u"abc"); // at most 3 characters
        EXPECT_EQ(Item(View(), 2)->value, u"First, Second, Third");
        EXPECT_TRUE(ScreenHas(u"<Second>"));
        core_.Console().TypeKey(Scan(SCAN_DOWN));
        core_.Console().TypeKey(Char(CHAR_CARRIAGE_RETURN));
    });
    // Down goes to the second entry and '+' moves it up one place. Enter accepts the new order.
    Keys({Scan(SCAN_DOWN), Char(u'+'), Char(CHAR_CARRIAGE_RETURN)});
    Then([&] {
        EXPECT_EQ(Item(View(), 2)->value, u"Second, First, Third");
        core_.Console().TypeKey(Scan(SCAN_F9));
    });
    Then([&] {
        // The one-of takes its flagged option and the numeric its default opcode. String and list
        // have no default, and the saved bytes below show that F9 leaves them as edited.
        EXPECT_EQ(Item(View(), 3)->value, u"Second");
        EXPECT_EQ(Item(View(), 4)->value, u"5");
        core_.Console().TypeKey(Scan(SCAN_F10));
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    EXPECT_EQ(Send(handle, &kSetA), EFI_SUCCESS);
    // Two bytes per character with the low byte first, and zeros after the text up to the end of
    // the field.
    EXPECT_EQ(std::vector<std::uint8_t>(driver.store.begin(), driver.store.begin() + 8),
              (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
    // The list was saved as 2, 1, 3, followed by an unused byte, the one-of's 2 and the numeric's
    // 5.
    EXPECT_EQ(std::vector<std::uint8_t>(driver.store.begin() + 8, driver.store.end()),
              (std::vector<std::uint8_t>{2, 1, 3, 0, 2, 5, 0, 0}));
}

TEST_F(FormBrowserTest, ACallbackMayShowAnotherFormSetAndSendFormRefusesWhatItCannotShow) {
    FormDriver outer(core_, hii_, 0xA0, {});
    FormDriver inner(core_, hii_, 0xB0, {});
    EFI_HII_HANDLE outer_handle = Register(
        kSetA, Cat({FormSet(kSetA, 1, 0), Form(1, 2), Action(1, 3, 0, EFI_IFR_FLAG_CALLBACK), End(), End()}),
        outer.handle, {u"A", u"Outer", u"Open"});
    EFI_HII_HANDLE inner_handle = Register(kSetB, Cat({FormSet(kSetB, 1, 0), Form(1, 2), End(), End()}),
                                           inner.handle, {u"B", u"Inner"});
    outer.on_callback = [&](EFI_BROWSER_ACTION action, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE*,
                            EFI_BROWSER_ACTION_REQUEST*) -> EFI_STATUS {
        if (action == EFI_BROWSER_ACTION_CHANGED) {
            EFI_FORM_BROWSER2_PROTOCOL* browser = hii_.Browser().Protocol();
            EFI_HII_HANDLE handle = inner_handle;
            // This call runs inside the outer SendForm and returns only when the inner form is
            // left, so the next queued step already sees the inner form. The null request pointer
            // shows that a caller may do without the action request.
            EXPECT_EQ(
                browser->SendForm(browser, &handle, 1, const_cast<EFI_GUID*>(&kSetB), 0, nullptr, nullptr),
                EFI_SUCCESS);
        }
        return EFI_SUCCESS;
    };
    Keys({Char(CHAR_CARRIAGE_RETURN)});
    Then([&] {
        EXPECT_EQ(View().title, u"Inner");
        // Both forms are open at once, and View() describes the innermost one.
        EXPECT_EQ(hii_.Forms().Depth(), 2u);
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    Then([&] {
        // Once the inner form is closed the callback returns, and the outer form goes on where it
        // was.
        EXPECT_EQ(View().title, u"Outer");
        EXPECT_EQ(hii_.Forms().Depth(), 1u);
        core_.Console().TypeKey(Scan(SCAN_ESC));
    });
    EXPECT_EQ(Send(outer_handle, &kSetA), EFI_SUCCESS);

    EFI_FORM_BROWSER2_PROTOCOL* browser = hii_.Browser().Protocol();
    EXPECT_EQ(browser->SendForm(browser, nullptr, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
    // Set C is not in the package list behind this handle, so there is nothing to show and no step
    // is needed.
    EXPECT_EQ(Send(outer_handle, &kSetC), EFI_NOT_FOUND);
    // Columns 0 to 20 and rows 0 to 5, too small an area for a form.
    const EFI_SCREEN_DESCRIPTOR tiny = {0, 20, 0, 5};
    EXPECT_EQ(browser->SendForm(browser, &outer_handle, 1, const_cast<EFI_GUID*>(&kSetA), 0, &tiny, nullptr),
              EFI_INVALID_PARAMETER);
    // The status given here comes back from the next SendForm, so a test can see how callers deal
    // with a failing browser.
    hii_.Forms().FailNextSendForm(EFI_DEVICE_ERROR);
    EXPECT_EQ(Send(outer_handle, &kSetA), EFI_DEVICE_ERROR);
    // No keys at all: the browser gives up instead of waiting for ever.
    EXPECT_EQ(Send(outer_handle, &kSetA), EFI_DEVICE_ERROR);
}

} // namespace
} // namespace simvm::hii
