#include "Shared/Certificate.h"

#include "TestCertificates.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Certificate, SummaryIsCommonNameElseFirstEntry) {
    const Bytes withCN = test::selfSignedDER({{"O", "Tavro Org"}, {"CN", "Tavro Test CA"}});
    EXPECT_TRUE(isCertificateDER(withCN));
    EXPECT_EQ(certificateSummary(withCN), "Tavro Test CA");
    EXPECT_EQ(certificateSummary(test::selfSignedDER({{"O", "Только организация"}})), "Только организация");
    EXPECT_EQ(certificateSummary(test::selfSignedDER({})), std::nullopt);
}

TEST(Certificate, RejectsWhatIsNotOneCertificate) {
    const Bytes good = test::selfSignedDER({{"CN", "x"}});
    Bytes trailing = good;
    trailing.push_back(0);
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes(good.begin(), good.end() - 1), trailing}) {
        EXPECT_FALSE(isCertificateDER(bad));
        EXPECT_FALSE(certificateSummary(bad));
    }
}

} // namespace
} // namespace tavro
