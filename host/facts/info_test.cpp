/*
 * Checks the facts adapter's Info() without asking a real kernel. fakeKernel binds fixed answers
 * to the replaceable calls, and one test compares the JSON encoded from them as a whole. The
 * parameterized suite starts from the same fake, replaces one binding per row and expects the
 * error text that Info() then returns. The remaining tests call the record decoders and the
 * account functions directly; the account ones read the password database of the machine they run
 * on.
 */
#include <chrono>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/facts/kernel.h"
#include "internal/jsonio/encode.h"

namespace hostfacts {
namespace {

// Writes the low width bytes of v, least significant first: le(2048, 4) gives 00 08 00 00. Keep
// width at 8 or below, since a larger one would shift a 64-bit value by 64 or more, which is
// undefined.
std::string le(uint64_t v, size_t width) {
  std::string out(width, '\0');
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A kernel that answers every call as a small FreeBSD 14.2 machine would.
std::shared_ptr<kernel> fakeKernel() {
  auto k = std::make_shared<kernel>();
  k->uname = []() -> base::Result<Uname> {
    // The tab, the double space and the final newline are deliberate input: the JSON expected
    // below has single spaces and no newline, so it also checks that Info() tidies the version.
    return Uname{"FreeBSD", "fw1.example.net", "14.2-RELEASE", "FreeBSD 14.2-RELEASE\tGENERIC  amd64\n",
                 "amd64"};
  };
  k->account = [] { return Account{0, 0, "root"}; };
  k->sysctl = [](const std::string& n) -> base::Result<std::string> {
    if (n == "kern.osrelease") return std::string("14.2-RELEASE");
    if (n == "kern.hostuuid") return std::string("0b3f4c2e-1111-2222-3333-444455556666");
    if (n == "hw.machine_arch") return std::string("amd64");
    if (n == "hw.model") return std::string("Intel(R) Xeon(R) E-2236");
    // A name not listed here fails, so a sysctl that Info() newly depends on needs an answer in
    // this fake too.
    return base::Error::FromErrno(ENOENT);
  };
  k->sysctlUint32 = [](const std::string& n) -> base::Result<uint32_t> {
    if (n == "kern.osreldate") return 1402000u;
    if (n == "hw.ncpu") return 12u;
    return base::Error::FromErrno(ENOENT);
  };
  // 1760860800 seconds is 2025-10-19T08:00:00Z, and 250000 microseconds gives the .25 in the
  // expected text.
  k->sysctlTimeval = [](const std::string&) -> base::Result<Timeval> { return Timeval{1760860800, 250000}; };
  k->uptime = []() -> base::Result<int64_t> { return 86400; };
  k->sysctlRaw = [](const std::string& n) -> base::Result<std::string> {
    // The 24-byte layout: three 32-bit loads, four bytes of padding, then a 64-bit scale. With
    // scale 2048 the loads are 2048/2048 = 1, 1024/2048 = 0.5 and 512/2048 = 0.25.
    if (n == "vm.loadavg") return le(2048, 4) + le(1024, 4) + le(512, 4) + le(0, 4) + le(2048, 8);
    if (n == "hw.physmem") return le(34359738368ULL, 8);
    return base::Error::FromErrno(ENOENT);
  };
  return k;
}

TEST(Info, ReadsEveryFactInItsPlace) {
  auto info = fakeKernel()->Info();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  auto json = jsonio::Encode(*info);
  ASSERT_TRUE(json.ok());
  // Comparing the encoded text pins the key order and number formatting as well as the values.
  EXPECT_EQ(
      *json,
      R"({"hostname":"fw1.example.net","host_uuid":"0b3f4c2e-1111-2222-3333-444455556666",)"
      R"("os":{"name":"FreeBSD","release":"14.2-RELEASE","release_number":1402000,)"
      R"("version":"FreeBSD 14.2-RELEASE GENERIC amd64","machine":"amd64","machine_arch":"amd64"},)"
      R"("boot":{"boot_time":"2025-10-19T08:00:00.25Z","uptime_seconds":86400},)"
      R"("load":{"one":1,"five":0.5,"fifteen":0.25},"cpu":{"count":12,"model":"Intel(R) Xeon(R) E-2236"},)"
      R"("memory":{"physical_bytes":34359738368},"agent_account":{"uid":0,"euid":0,"name":"root"}})");
}

// Each row breaks one kernel call; the answer is that call's message and
// nothing else (no partial facts).
struct FailCase {
  // Used as the test's name suffix, so it must be unique among the rows and hold only characters
  // GoogleTest accepts there.
  std::string name;
  std::function<void(kernel&)> breakIt;
  std::string want;
};

class InfoFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(InfoFailure, EndsTheAnswerWithTheCallsMessage) {
  auto k = fakeKernel();
  // The fake is built anew for each row, so a replaced binding can't leak into another.
  GetParam().breakIt(*k);
  auto info = k->Info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Text(), GetParam().want);
}

// Carries only the errno's text; the call's name in front of it in the wanted messages comes from
// the adapter.
base::Error eperm() { return base::Error::FromErrno(EPERM); }

INSTANTIATE_TEST_SUITE_P(
    Calls, InfoFailure,
    ::testing::Values(
        FailCase{"uname", [](kernel& k) { k.uname = []() -> base::Result<Uname> { return eperm(); }; },
                 "uname: operation not permitted"},
        FailCase{"hostuuid",
                 [](kernel& k) {
                   // Copied before the assignment below; calling through k.sysctl instead would
                   // make the replacement call itself without end.
                   auto inner = k.sysctl;
                   k.sysctl = [inner](const std::string& n) -> base::Result<std::string> {
                     if (n == "kern.hostuuid") return base::Error::FromErrno(ENOENT);
                     return inner(n);
                   };
                 },
                 "sysctl kern.hostuuid: no such file or directory"},
        FailCase{"osreldate",
                 [](kernel& k) {
                   k.sysctlUint32 = [](const std::string& n) -> base::Result<uint32_t> {
                     if (n == "kern.osreldate") return eperm();
                     // Other names still succeed, so the row doesn't depend on which of the two
                     // numbers is read first.
                     return 1u;
                   };
                 },
                 "sysctl kern.osreldate: operation not permitted"},
        FailCase{"ncpu",
                 [](kernel& k) {
                   k.sysctlUint32 = [](const std::string& n) -> base::Result<uint32_t> {
                     if (n == "hw.ncpu") return eperm();
                     return 1u;
                   };
                 },
                 "sysctl hw.ncpu: operation not permitted"},
        FailCase{"boottime",
                 [](kernel& k) {
                   k.sysctlTimeval = [](const std::string&) -> base::Result<Timeval> { return eperm(); };
                 },
                 "sysctl kern.boottime: operation not permitted"},
        FailCase{"uptime", [](kernel& k) { k.uptime = []() -> base::Result<int64_t> { return eperm(); }; },
                 "clock_gettime CLOCK_UPTIME: operation not permitted"},
        FailCase{"loadavgShort",
                 [](kernel& k) {
                   // Answers hw.physmem with the same 20 bytes, so the wanted message also
                   // requires the load record's error to be reported first.
                   k.sysctlRaw = [](const std::string&) -> base::Result<std::string> {
                     return std::string(20, '\1');
                   };
                 },
                 "vm.loadavg is 20 bytes; expected 16 or 24"},
        FailCase{"loadavgScaleZero",
                 [](kernel& k) {
                   k.sysctlRaw = [](const std::string&) -> base::Result<std::string> {
                     return std::string(24, '\0');
                   };
                 },
                 "vm.loadavg has scale 0; expected a positive value"},
        FailCase{"loadavgScaleNegative32",
                 [](kernel& k) {
                   k.sysctlRaw = [](const std::string&) -> base::Result<std::string> {
                     // 12 + 4 = 16 bytes selects the 32-bit layout, which has no padding; the last
                     // four bytes are the scale, and 0xFFFFFFFF read as signed is -1.
                     return std::string(12, '\0') + le(0xFFFFFFFF, 4);
                   };
                 },
                 "vm.loadavg has scale -1; expected a positive value"},
        FailCase{"physmemShort",
                 [](kernel& k) {
                   auto inner = k.sysctlRaw;
                   k.sysctlRaw = [inner](const std::string& n) -> base::Result<std::string> {
                     // Only this name is cut short; the load record still decodes, so Info() gets
                     // as far as the memory size.
                     if (n == "hw.physmem") return std::string(2, '\0');
                     return inner(n);
                   };
                 },
                 "sysctl hw.physmem: 2 bytes is not an unsigned long"}),
    [](const auto& info) { return info.param.name; });

TEST(Info, ThirtyTwoBitRecordsDecode) {
  // The 16-byte form with scale 100: 300/100 = 3 and 100/100 = 1.
  auto avg = decodeLoadavg(le(300, 4) + le(200, 4) + le(100, 4) + le(100, 4));
  ASSERT_TRUE(avg.ok());
  EXPECT_EQ(avg->One, 3.0);
  EXPECT_EQ(avg->Fifteen, 1.0);
  // Above the largest signed 32-bit value, so a decoder that sign-extended four bytes would fail
  // here.
  auto mem = decodeUnsigned(le(4000000000u, 4));
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(*mem, 4000000000u);
}

TEST(Account, AnEffectiveUidWithoutAnEntryIsNamedByNumber) {
  EXPECT_EQ(accountName(0), "root");
  // Relies on the test machine having no account with this uid.
  EXPECT_EQ(accountName(3999999), "uid 3999999");
}

TEST(Account, TheProcessAccountIsTheDatabasesName) {
  Account a = processAccount();
  EXPECT_EQ(a.EUID, static_cast<int64_t>(::geteuid()));
  EXPECT_EQ(a.UID, static_cast<int64_t>(::getuid()));
  // The name follows the effective uid, which matters when it differs from the real one.
  EXPECT_EQ(a.Name, accountName(a.EUID));
  EXPECT_EQ(processAccount(), a);
}

}  // namespace
}  // namespace hostfacts
