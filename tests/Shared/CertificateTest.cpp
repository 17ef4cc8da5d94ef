#include "Shared/Certificate.h"

#include "TestPKI.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Certificate, SummaryIsCommonNameElseFirstEntry) {
    const Bytes withCN = test::TestPKI::withSubject({{"O", "Tavro Org"}, {"CN", "Tavro Test CA"}}).der();
    EXPECT_TRUE(isCertificateDER(withCN));
    EXPECT_EQ(certificateSummary(withCN), "Tavro Test CA");
    EXPECT_EQ(certificateSummary(test::TestPKI::withSubject({{"O", "Только организация"}}).der()), "Только организация");
    EXPECT_EQ(certificateSummary(test::TestPKI::withSubject({}).der()), std::nullopt);
}

TEST(Certificate, RejectsWhatIsNotOneCertificate) {
    const Bytes good = test::TestPKI::withSubject({{"CN", "x"}}).der();
    Bytes trailing = good;
    trailing.push_back(0);
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes(good.begin(), good.end() - 1), trailing}) {
        EXPECT_FALSE(isCertificateDER(bad));
        EXPECT_FALSE(certificateSummary(bad));
    }
}

} // namespace
} // namespace tavro
