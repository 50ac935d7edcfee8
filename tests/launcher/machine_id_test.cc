/*
 * Checks how the machine identifier comes about: a well-formed TARNWICK_MACHINE_ID is reused in
 * lower case, and otherwise the identifier is a digest of the hardware identifier or, when the
 * hardware gives nothing, of the host name. The hash, the environment check and the ioreg parser
 * are tested directly on literal input, while the MachineIdSource fixture runs machineId() as a
 * whole against a fake host. The environment record and the installed host outlive a single test,
 * so the fixture resets both afterwards.
 */
#include "launcher/machine_id.h"

#include <gtest/gtest.h>

#include <regex>

#include "launcher/sha256.h"
#include "tests/launcher/fake_host.h"
#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

using testing::FakeHost;

const std::string hex64Upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string hex64Lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 reused;
    EXPECT_EQ(reused.hexDigest("abc"), sha256Hex("abc"));
    // The second message goes through the same object, so state left over from "abc" would change
    // this digest. A million bytes fill exactly 15625 blocks of 64, which pushes the padding into
    // a block of its own.
    EXPECT_EQ(reused.hexDigest(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(MachineIdReuse, AcceptsOnlyExactlySixtyFourHexDigitsAfterTrimming) {
    // The refused values sit next to the limit: 63 digits, 65 digits, 64 characters ending in "g",
    // and 32 digits, a blank and 31 digits. The last also totals 64, so it shows that blanks are
    // trimmed at the ends only.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {hex64Lower, hex64Lower},
        {"  " + hex64Upper + " \n", hex64Lower},
        {"\t\r\n" + hex64Upper + "\r\n", hex64Lower},
        {hex64Upper.substr(1), std::nullopt},
        {hex64Upper + "0", std::nullopt},
        {hex64Upper.substr(1) + "g", std::nullopt},
        {hex64Upper.substr(0, 32) + " " + hex64Upper.substr(33), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(reusableMachineId({{"TARNWICK_MACHINE_ID", value}}), expected) << "'" << value << "'";
    }
    EXPECT_EQ(reusableMachineId({}), std::nullopt);
}

TEST(MachineIdDigest, FixedPrefixBeforeTheSourceAsObtained) {
    // Pinned: a change here would give every machine a new identifier.
    EXPECT_EQ(machineIdFromSource("example-host"),
              "d3bce37616d8d58e2ec8cfc069ad755e64bffc56602ae4af1a76dc54e75aa6d5");
    EXPECT_EQ(machineIdFromSource("4C4C4544-0042-3510-8052-B2C04F564E32"),
              "8f52c254efbbe3428759bc4adfa57380a59d3dc4e9184be5255d449893a47229");
    // Unlike the environment value, a source is neither trimmed nor changed in case before
    // hashing.
    EXPECT_NE(machineIdFromSource("Example-Host"), machineIdFromSource("example-host"));
    EXPECT_NE(machineIdFromSource(" example-host"), machineIdFromSource("example-host"));
}

class MachineIdSource : public ::testing::Test {
protected:
    FakeHost host;
    void SetUp() override { platform::installHost(&host); }
    // The installed pointer refers to the host member, so it has to be withdrawn here, before the
    // fixture is destroyed.
    void TearDown() override {
        setRecord({});
        platform::installHost(nullptr);
    }
    void useEnvironment(EnvironmentMap env) {
        Environment e;
        e.env = std::move(env);
        setRecord(e);
    }
};

TEST_F(MachineIdSource, ValidEnvironmentValueIsReusedWithoutAskingThePlatform) {
    useEnvironment({{"TARNWICK_MACHINE_ID", " " + hex64Upper + "\n"}});
    host.hardware = "HW";
    EXPECT_EQ(machineId(), hex64Lower);
    EXPECT_EQ(host.hardwareQueries, 0);
}

TEST_F(MachineIdSource, HardwareIdentifierIsTheSourceWhenThereIsOne) {
    // At 63 digits this value is refused, so the hardware identifier decides and the digest pinned
    // above for that UUID is expected.
    useEnvironment({{"TARNWICK_MACHINE_ID", hex64Upper.substr(1)}});
    host.hardware = "4C4C4544-0042-3510-8052-B2C04F564E32";
    EXPECT_EQ(machineId(), "8f52c254efbbe3428759bc4adfa57380a59d3dc4e9184be5255d449893a47229");
    EXPECT_EQ(host.hostNameQueries, 1);
    EXPECT_EQ(machineId(), machineId());
}

TEST_F(MachineIdSource, HostNameWhenTheHardwareGivesNothing) {
    useEnvironment({});
    // An absent and an empty hardware identifier must both lead to the host name; the expected
    // digest is the one pinned above for "example-host".
    for (const std::optional<std::string>& hardware : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        host.hardware = hardware;
        EXPECT_EQ(machineId(), "d3bce37616d8d58e2ec8cfc069ad755e64bffc56602ae4af1a76dc54e75aa6d5");
    }
}

TEST_F(MachineIdSource, AlwaysSixtyFourLowerCaseHexDigits) {
    useEnvironment({});
    const std::regex shape("[0-9a-f]{64}");
    for (const std::string& source : std::vector<std::string>{"", "x", "ÄÖÜ-host", std::string(300, 'Z')}) {
        host.hardware = source;
        EXPECT_TRUE(std::regex_match(machineId(), shape)) << source;
    }
}

TEST(IoregOutput, TakesThePlatformUuidAsPrinted) {
    const std::string sample = testing::readFile(TARNWICK_LAUNCHER_FIXTURES "/ioreg_platform_expert.txt");
    ASSERT_FALSE(sample.empty());
    EXPECT_EQ(platformUuidFromIoreg(sample), "4C4C4544-0042-3510-8052-B2C04F564E32");
}

TEST(IoregOutput, VariantsAndFailures) {
    // A refused value does not end the search: the empty one followed by "later" yields "later". A
    // stray 0xff byte, which cannot occur in UTF-8, voids even a complete pair before it, while
    // the two-byte character c3 a4 is returned unchanged.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"("IOPlatformUUID"="abc-def")", "abc-def"},
        {"\"IOPlatformUUID\" \t=\n \"Mixed-Case-0a\"", "Mixed-Case-0a"},
        {R"("IOPlatformUUID" = "first" "IOPlatformUUID" = "second")", "first"},
        {R"("IOPlatformUUID" = "")", std::nullopt},
        {R"("IOPlatformUUID" = <"abc">)", std::nullopt},
        {R"(IOPlatformUUID = "abc")", std::nullopt},
        {R"("IOPlatformSerialNumber" = "abc")", std::nullopt},
        {"", std::nullopt},
        {"\"IOPlatformUUID\" = \"abc\"\xff", std::nullopt},
        {"\"IOPlatformUUID\" = \"\xc3\xa4\"", "\xc3\xa4"},
        {R"("IOPlatformUUID" = "" "IOPlatformUUID" = "later")", "later"},
        {R"("IOPlatformUUID" = "unclosed)", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(platformUuidFromIoreg(output), expected) << output;
    }
}

// Found by fuzzing: the regular expression this was read with recursed once per character
// and overflowed the stack on a long value.
TEST(IoregOutput, LongValuesAndLongRunsOfBlanks) {
    const std::string value(2'000'000, 'A');
    EXPECT_EQ(platformUuidFromIoreg("\"IOPlatformUUID\" = \"" + value + "\""), value);
    EXPECT_EQ(platformUuidFromIoreg("\"IOPlatformUUID\"" + std::string(2'000'000, ' ') + "= \"x\""), "x");
    // Without a closing quote the scan reaches the end of the input and must report nothing, not
    // the part read so far.
    EXPECT_EQ(platformUuidFromIoreg("\"IOPlatformUUID\" = \"" + value), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
