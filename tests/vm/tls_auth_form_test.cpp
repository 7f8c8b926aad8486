// The TLS CA form in the machine of `vm-sim frontpage`: the CA and cipher lists copied from fw_cfg at every
// boot (an empty CA file deletes and stores nothing, an empty cipher file stops the firmware, the fw_cfg list
// replaces what was enrolled), enrolment of a certificate file from a volume as exactly the signature list
// efitools' cert-to-efi-sig-list makes of it, appended to what is there, a capital extension refused with the
// error pop-up, and deletion through the check boxes, the variable split by sig-list-to-certs and each
// certificate identified by openssl's fingerprint.
#include "suite_support.h"

#include "hii/hii_popup.h"

#include <cstdio>

namespace vm_suite {
namespace {

namespace images = simvm::devices::testing;

// A UEFI variable is identified by its name together with a vendor GUID, so a lookup of
// TlsCaCertificate needs exactly this value; the cipher list below lives under a GUID of its own.
constexpr EFI_GUID kTlsCaCertificateGuid = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
constexpr EFI_GUID kCipherListGuid = {
    0x46DDB415, 0x5244, 0x49C7, {0x93, 0x74, 0xF0, 0xE2, 0x98, 0xE7, 0xD3, 0x86}};
// The owner GUIDs serve as the argument of cert-to-efi-sig-list and as the text typed into the
// form. The deletion test also expects them as check box prompts, in this same upper-case
// spelling.
constexpr char kOwner1[] = "11111111-2222-3333-4444-1234567890AB";
constexpr char kOwner2[] = "AABBCCDD-0011-2233-4455-66778899AABB";

// A CA certificate made by openssl (PEM) and the same certificate in DER, in the image cache.
struct Cert {
    std::filesystem::path pem;
    std::filesystem::path der;
};

// The DER file is converted from the PEM file, so both hold one certificate and their fingerprints
// agree. The name is pasted into a shell command inside single quotes, so it must not contain a
// quote itself.
Cert MakeCert(const std::string& name) {
    // The image names below contain the subfolder tls-ca, which has to exist before openssl writes
    // there.
    std::filesystem::create_directories(images::ImageCache() / "tls-ca");
    Cert cert;
    // -nodes keeps openssl from asking for a pass phrase, and the private key goes to /dev/null
    // because the tests only need the certificate.
    cert.pem = images::ToolImage(
        "tls-ca/" + name + ".pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -days 3650 -subj '/CN=" + name +
            "' -out \"$OUT\"");
    cert.der = images::ToolImage("tls-ca/" + name + ".der",
                                 "openssl x509 -in '" + cert.pem.string() + "' -outform DER -out \"$OUT\"");
    return cert;
}

// efitools' signature list of the certificate with the owner GUID.
std::vector<std::uint8_t> SignatureList(const Cert& cert, const std::string& owner) {
    // The image name carries both certificate and owner, as in
    // ca1.pem-11111111-2222-3333-4444-1234567890AB.esl, so one certificate listed for two owners
    // gives two separate files.
    const auto list =
        images::ToolImage(cert.pem.filename().string() + "-" + owner + ".esl",
                          "cert-to-efi-sig-list -g " + owner + " '" + cert.pem.string() + "' \"$OUT\"");
    // An empty path turns into an empty list, which the tests check with ASSERT_FALSE before they
    // compare anything with it.
    return list.empty() ? std::vector<std::uint8_t>{} : images::ReadFile(list);
}

// Returns openssl's whole output line, not just the digest. That is enough for comparing, since
// both sides of each comparison come from this same command.
std::string Fingerprint(const std::filesystem::path& der) {
    return images::CommandOutput("openssl x509 -inform DER -noout -fingerprint -sha256 -in '" + der.string() +
                                 "'");
}

// The fingerprints of the certificates sig-list-to-certs finds in the variable's bytes, in order.
std::vector<std::string> CertificatesIn(const std::vector<std::uint8_t>& variable) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Clearing it first matters because a leftover cert-N.der would be counted as part of this
    // variable.
    const auto folder = images::ImageCache() / ("tls-split-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the tool below reads it.
        std::ofstream(folder / "list.esl", std::ios::binary)
            .write(reinterpret_cast<const char*>(variable.data()),
                   static_cast<std::streamsize>(variable.size()));
    }
    // The tool writes its numbered output files into the current folder, hence the cd. Its
    // messages are discarded; if it produces no files, the result is an empty vector and the
    // caller's comparison fails.
    images::CommandOutput("cd '" + folder.string() + "' && sig-list-to-certs list.esl cert >/dev/null 2>&1");
    std::vector<std::string> prints;
    // Counts up from 0 and stops at the first missing number: with two certificates, cert-0.der
    // and cert-1.der are read and the absence of cert-2.der ends the loop.
    for (int index = 0; std::filesystem::exists(folder / ("cert-" + std::to_string(index) + ".der"));
         index++) {
        prints.push_back(Fingerprint(folder / ("cert-" + std::to_string(index) + ".der")));
    }
    std::filesystem::remove_all(folder);
    return prints;
}

// Returns a copy, so a test can keep the value after later steps change the store or the machine
// is gone. An absent variable gives nullopt, which differs from one that is present with no data.
std::optional<simvm::dxe::VariableStore::Variable> CaVariable(Machine& machine) {
    if (const auto* found = machine.Core().Variables().Find(u"TlsCaCertificate", kTlsCaCertificateGuid)) {
        return *found;
    }
    return std::nullopt;
}

// A volume holding the certificate files of the enrolments, in DER.
std::filesystem::path CertVolume(const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
    // There is one such folder per process, and each call wipes it, so a volume from an earlier
    // call must no longer be in use.
    const auto folder = images::ImageCache() / ("tls-volume-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const auto& [name, source] : files) {
        // The name on the volume is independent of the source file, which lets a test offer the
        // same DER bytes under different extensions. A missing source makes copy_file throw.
        std::filesystem::copy_file(source, folder / name);
    }
    return folder;
}

// Sends each character as a key with scan code 0 and ends with a carriage return to finish the
// input. The plain cast to char16_t suits ASCII text such as the GUIDs.
void TypeLine(Machine& machine, const std::string& text) {
    for (char c : text) {
        fp::PressKey(machine, 0, static_cast<char16_t>(c));
    }
    fp::PressKey(machine, 0, u'\r');
}

// From the front page: enrols the file of the volume with the owner GUID and commits.
void Enrol(Drive& drive, const std::string& file, const std::string& owner, bool from_front_page) {
    // Without these two steps the drive must already stand on the Tls Auth Configuration form when
    // the steps below run.
    if (from_front_page) {
        drive.Select("Device Manager").Select("Tls Auth Configuration");
    }
    drive.Select("Server CA Configuration").Select("Enroll Cert").Select("Enroll Cert Using File");
    drive.Select("NO VOLUME LABEL").Select(file);
    // The owner is captured by value because the step runs only in drive.Run(), after this
    // function has returned and the caller's temporary string is gone.
    drive.Select("Cert GUID").Then([owner](Machine& machine) { TypeLine(machine, owner); });
    drive.Select("Commit Changes and Exit");
}

TEST(TlsAuthForm, FwCfgListsAreCopiedAtEveryBootAndAnEmptyCaFileDeletesTheList) {
    const Cert ca1 = MakeCert("ca1");
    const auto list = SignatureList(ca1, kOwner1);
    ASSERT_FALSE(list.empty()) << "openssl or efitools could not make the list";
    const std::vector<std::uint8_t> ciphers = {0x13, 0x01, 0x13, 0x02};
    MachineConfig config;
    config.fw_cfg_files = {{"etc/mervo/https/cacerts", list}, {"etc/mervo/https/ciphers", ciphers}};
    std::optional<simvm::dxe::VariableStore::Variable> ca, cipher_list;
    Drive first(config);
    // Throwing BootInterrupt from the first step ends the boot there; the lists have to be in the
    // variables by then.
    first.Then([](Machine&) { throw fp::BootInterrupt{"started"}; });
    first.Run([&](Machine& machine) {
        ca = CaVariable(machine);
        if (const auto* found = machine.Core().Variables().Find(u"HttpTlsCipherList", kCipherListGuid)) {
            cipher_list = *found;
        }
    });
    ASSERT_TRUE(ca);
    EXPECT_EQ(ca->data, list);
    // 2 is EFI_VARIABLE_BOOTSERVICE_ACCESS alone. The non-volatile bit is not set, unlike on a
    // list enrolled through the form.
    EXPECT_EQ(ca->attributes, 2u);
    EXPECT_EQ(CertificatesIn(ca->data), std::vector<std::string>{Fingerprint(ca1.der)});
    ASSERT_TRUE(cipher_list);
    EXPECT_EQ(cipher_list->data, ciphers);
    EXPECT_EQ(cipher_list->attributes, 2u);

    // An empty CA file: what was there goes and nothing is stored.
    config.fw_cfg_files["etc/mervo/https/cacerts"] = {};
    Drive second(config);
    second.Then([](Machine& machine) {
        EXPECT_EQ(machine.Core().Variables().Find(u"TlsCaCertificate", kTlsCaCertificateGuid), nullptr);
        throw fp::BootInterrupt{"looked"};
    });
    second.Run();
}

TEST(TlsAuthForm, AnEmptyCipherFileStopsTheFirmware) {
    MachineConfig config;
    // The file is present with zero bytes, which is not the same as no file: the enrolment test
    // below starts without any cipher file and still reaches the forms.
    config.fw_cfg_files = {{"etc/mervo/https/ciphers", {}}};
    Drive drive(config);
    const fp::BootEnd end = drive.Run();
    EXPECT_EQ(end.kind, fp::BootEnd::Kind::Stopped);
    // rfind with position 0 can match only at the start, so this checks that the module's name
    // begins with CertTrustForm.
    EXPECT_EQ(end.module.rfind("CertTrustForm", 0), 0u) << end.module;
}

TEST(TlsAuthForm, EnrolmentsAppendEfitoolsListsAndTheFwCfgListReplacesThemAtTheNextBoot) {
    const Cert ca1 = MakeCert("ca1");
    const Cert ca2 = MakeCert("ca2");
    const auto list1 = SignatureList(ca1, kOwner1);
    const auto list2 = SignatureList(ca2, kOwner2);
    ASSERT_FALSE(list1.empty() || list2.empty()) << "openssl or efitools could not make the lists";
    MachineConfig config;
    config.builtin_volume = false;
    // Both files hold DER data; the differing extensions show that .der and .crt are each
    // accepted.
    config.volumes = {CertVolume({{"ca1.der", ca1.der}, {"ca2.crt", ca2.der}})};
    Drive drive(config);
    Enrol(drive, "ca1.der", kOwner1, true);
    std::optional<simvm::dxe::VariableStore::Variable> after_first, after_second;
    // Reads the variable between the two enrolments, then opens the next form in the same step.
    // The commit has led back to Tls Auth Configuration, so the second path starts from there and
    // not from the front page.
    drive.Then([&](Machine& machine) {
        after_first = CaVariable(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "Server CA Configuration"));
    });
    drive.Select("Enroll Cert").Select("Enroll Cert Using File").Select("NO VOLUME LABEL").Select("ca2.crt");
    drive.Select("Cert GUID").Then([](Machine& machine) { TypeLine(machine, kOwner2); });
    drive.Select("Commit Changes and Exit");
    drive.Then([&](Machine& machine) {
        after_second = CaVariable(machine);
        throw fp::BootInterrupt{"enrolled"};
    });
    drive.Run();
    ASSERT_TRUE(after_first);
    EXPECT_EQ(after_first->data, list1);
    EXPECT_EQ(after_first->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    ASSERT_TRUE(after_second);
    std::vector<std::uint8_t> both = list1;
    // The expected value is the bytes of list1 followed directly by those of list2, so the order
    // of enrolment is checked as well as the content.
    both.insert(both.end(), list2.begin(), list2.end());
    EXPECT_EQ(after_second->data, both);
    EXPECT_EQ(CertificatesIn(after_second->data),
              (std::vector<std::string>{Fingerprint(ca1.der), Fingerprint(ca2.der)}));

    // The next boot with a CA list in fw_cfg: that list replaces the enrolled ones.
    config.fw_cfg_files = {{"etc/mervo/https/cacerts", list2}, {"etc/mervo/https/ciphers", {1}}};
    // Hands the first machine's variables to the next boot. Without them the store would start
    // with no enrolled lists, and the test could not show that they are replaced.
    const auto variables = drive.Variables();
    Drive next(config);
    std::optional<simvm::dxe::VariableStore::Variable> replaced;
    next.Then([&](Machine& machine) {
        replaced = CaVariable(machine);
        throw fp::BootInterrupt{"looked"};
    });
    next.Run({}, &variables);
    ASSERT_TRUE(replaced);
    // Only list2 may remain; appending would have left list1, list2 and list2 again.
    EXPECT_EQ(replaced->data, list2);
    EXPECT_EQ(replaced->attributes, 2u);
}

TEST(TlsAuthForm, ACapitalExtensionIsRefusedWithTheErrorPopUp) {
    const Cert ca1 = MakeCert("ca1");
    ASSERT_FALSE(ca1.der.empty());
    MachineConfig config;
    config.builtin_volume = false;
    // The bytes are those the enrolment test gets accepted as ca1.der, so the capital extension is
    // the only reason left for a refusal.
    config.volumes = {CertVolume({{"ca1.DER", ca1.der}})};
    Drive drive(config);
    Enrol(drive, "ca1.DER", kOwner1, true);
    // Starts as true so that the expectation below fails if the step that looks at the variable is
    // never reached.
    bool stored = true;
    drive.Then([&](Machine& machine) {
        stored = CaVariable(machine).has_value();
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    EXPECT_FALSE(stored);
    EXPECT_NE(fp::Utf8(drive.Written()).find("Enroll Cert Failure!"), std::string::npos);
}

TEST(TlsAuthForm, DeletingNumbersOverAllX509ListsAndDropsAnEmptiedList) {
    const Cert ca1 = MakeCert("ca1");
    const Cert ca2 = MakeCert("ca2");
    const Cert ca3 = MakeCert("ca3");
    const auto list1 = SignatureList(ca1, kOwner1);
    const auto list2 = SignatureList(ca2, kOwner2);
    // The third list shares its owner with the first, so their check boxes read alike and only the
    // fingerprints at the end tell which certificates stayed.
    const auto list3 = SignatureList(ca3, kOwner1);
    ASSERT_FALSE(list1.empty() || list2.empty() || list3.empty());
    std::vector<std::uint8_t> all = list1;
    all.insert(all.end(), list2.begin(), list2.end());
    all.insert(all.end(), list3.begin(), list3.end());
    MachineConfig config;
    config.fw_cfg_files = {{"etc/mervo/https/cacerts", all}, {"etc/mervo/https/ciphers", {1}}};
    Drive drive(config);
    drive.Select("Device Manager").Select("Tls Auth Configuration").Select("Server CA Configuration");
    std::vector<std::string> boxes;
    drive.Then([&](Machine& machine) { ASSERT_TRUE(fp::SelectItem(machine, "Delete Cert")); });
    // The prompts are collected before the box is selected, while all three certificates are still
    // listed.
    drive.Then([&](Machine& machine) {
        const auto view = machine.Hii().Forms().View();
        ASSERT_TRUE(view);
        for (const auto& item : view->items) {
            if (item.kind == "checkbox") {
                boxes.push_back(fp::Utf8(item.prompt));
            }
        }
        // The second certificate (question 0x2001) goes.
        ASSERT_TRUE(fp::SelectItem(machine, "AABBCCDD-0011-2233-4455-66778899AABB"));
    });
    std::optional<simvm::dxe::VariableStore::Variable> after;
    // Selecting the box is the last action before this look at the variable, so the deletion must
    // take effect without a separate commit.
    drive.Then([&](Machine& machine) {
        after = CaVariable(machine);
        throw fp::BootInterrupt{"deleted"};
    });
    drive.Run();
    // Three lists of one certificate each give three boxes in the order of the variable, so the
    // form goes on past the end of the first list.
    EXPECT_EQ(boxes, (std::vector<std::string>{"11111111-2222-3333-4444-1234567890AB",
                                               "AABBCCDD-0011-2233-4455-66778899AABB",
                                               "11111111-2222-3333-4444-1234567890AB"}));
    ASSERT_TRUE(after);
    std::vector<std::uint8_t> kept = list1;
    // The whole second list must go, header included: a header left behind with no certificate
    // would make the data differ from list1 followed by list3.
    kept.insert(kept.end(), list3.begin(), list3.end());
    EXPECT_EQ(after->data, kept);
    EXPECT_EQ(CertificatesIn(after->data),
              (std::vector<std::string>{Fingerprint(ca1.der), Fingerprint(ca3.der)}));
}

} // namespace
} // namespace vm_suite
