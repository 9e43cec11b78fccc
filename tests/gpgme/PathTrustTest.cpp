/*
 * Checks the rules a library or program file must meet before its path is accepted: the right kind
 * of ELF image, a real location under a permitted root, and suitable owners and modes. The image
 * tests build tiny ELF files byte by byte and hand an open descriptor to imageMatchesKind. The
 * installation tests lay out a small tree that passes, then change one thing at a time and ask
 * trustedRealPath again. A few tests need root, since only root can give files away.
 */
#include "gpgme/PathTrust.h"

#include "support/TemporaryDirectory.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

// The defaults describe an x86-64 shared library, so a case names only the field in which it
// differs.
struct ElfShape {
    unsigned char elfClass = ELFCLASS64;
    unsigned char byteOrder = ELFDATA2LSB;
    std::uint16_t type = ET_DYN;
    std::uint16_t machine = EM_X86_64;
    bool interpreter = false;
};

// Writes the low width bytes of value in the chosen order. With ET_DYN, which is 3, and width 2,
// big-endian gives 00 03 and little-endian 03 00. The caller must keep offset + width within
// bytes, and width at most 8 so that the shift stays below 64.
void putField(std::vector<unsigned char>& bytes, std::size_t offset, std::uint64_t value,
              std::size_t width, bool bigEndian) {
    for (std::size_t index = 0; index < width; ++index) {
        const std::size_t shift = 8 * (bigEndian ? width - 1 - index : index);
        bytes[offset + index] = static_cast<unsigned char>(value >> shift);
    }
}

// A minimal ELF image: the header and two program headers, one of which is
// PT_INTERP when asked for.
std::vector<unsigned char> elfImage(const ElfShape& shape) {
    // The header takes 64 bytes and each program header 56, so the image is 176 bytes long with
    // program headers at 64 and 120. The layout stays 64-bit even when the class byte says
    // ELFCLASS32.
    std::vector<unsigned char> bytes(sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr), 0);
    const bool big = shape.byteOrder == ELFDATA2MSB;
    std::memcpy(bytes.data(), ELFMAG, SELFMAG);
    bytes[EI_CLASS] = shape.elfClass;
    bytes[EI_DATA] = shape.byteOrder;
    bytes[EI_VERSION] = EV_CURRENT;
    putField(bytes, offsetof(Elf64_Ehdr, e_type), shape.type, 2, big);
    putField(bytes, offsetof(Elf64_Ehdr, e_machine), shape.machine, 2, big);
    putField(bytes, offsetof(Elf64_Ehdr, e_phoff), sizeof(Elf64_Ehdr), 8, big);
    putField(bytes, offsetof(Elf64_Ehdr, e_phentsize), sizeof(Elf64_Phdr), 2, big);
    putField(bytes, offsetof(Elf64_Ehdr, e_phnum), 2, 2, big);
    // The type is the first field of a program header, so it is written at the header's own
    // offset. The remaining fields stay zero.
    putField(bytes, sizeof(Elf64_Ehdr), PT_LOAD, 4, big);
    putField(bytes, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr),
             shape.interpreter ? PT_INTERP : PT_NOTE, 4, big);
    return bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes, mode_t mode) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

bool imageAccepted(const ElfShape& shape, ImageKind kind) {
    TemporaryDirectory directory;
    const std::string path = directory / "image";
    writeFile(path, elfImage(shape), 0444);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool accepted = PathTrust::imageMatchesKind(descriptor, kind);
    close(descriptor);
    return accepted;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct ImageCase {
    const char* name;
    ElfShape shape;
    ImageKind kind;
    bool accepted;
};

class ImageCheckTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageCheckTest, AcceptsOnly64BitX8664ImagesOfTheRightKind) {
    EXPECT_EQ(imageAccepted(GetParam().shape, GetParam().kind), GetParam().accepted);
}

constexpr auto library = ImageKind::sharedLibrary;
constexpr auto program = ImageKind::executable;

// An ET_DYN image is a program if it has an interpreter and a library if not, while ET_EXEC counts
// as a program even without one. The big-endian case passes only if the fields are read in the
// order the header declares. With byte order 0 the fields are still written little-endian, so only
// the order byte is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCheckTest,
    ::testing::Values(
        ImageCase{"SharedLibrary", {}, library, true},
        ImageCase{"BigEndianSharedLibrary", {.byteOrder = ELFDATA2MSB}, library, true},
        ImageCase{"LibraryWithInterpreterIsAProgram", {.interpreter = true}, library, false},
        ImageCase{"PositionIndependentProgram", {.interpreter = true}, program, true},
        ImageCase{"FixedAddressProgram", {.type = ET_EXEC}, program, true},
        ImageCase{"LibraryWhereProgramExpected", {}, program, false},
        ImageCase{"ProgramWhereLibraryExpected", {.type = ET_EXEC}, library, false},
        ImageCase{"Arm64", {.machine = EM_AARCH64}, library, false},
        ImageCase{"ThirtyTwoBit", {.elfClass = ELFCLASS32}, library, false},
        ImageCase{"UnknownByteOrder", {.byteOrder = 0}, library, false},
        ImageCase{"Relocatable", {.type = ET_REL}, library, false}),
    [](const ::testing::TestParamInfo<ImageCase>& testInfo) { return testInfo.param.name; });

TEST(ImageCheckTest, RejectsTruncatedAndForeignFiles) {
    TemporaryDirectory directory;
    auto truncated = elfImage({});
    // The header still announces two program headers reaching to byte 176, but the file ends at
    // 74.
    truncated.resize(sizeof(Elf64_Ehdr) + 10); // program headers cut off
    const std::vector<unsigned char> script{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
    for (const auto& bytes : {truncated, script, std::vector<unsigned char>{}}) {
        const std::string path = directory / "file";
        writeFile(path, bytes, 0444);
        const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_FALSE(PathTrust::imageMatchesKind(descriptor, library));
        close(descriptor);
    }
}

TEST(PathTrustTest, StandardizesAndComparesPathsLexically) {
    // Purely textual: the directory x need not exist for "x/.." to cancel out. In the next case
    // ".." at the top stays at the top.
    EXPECT_EQ(PathTrust::standardizedPath("/usr//lib/./x/../libgpgme.so.11"),
              "/usr/lib/libgpgme.so.11");
    EXPECT_EQ(PathTrust::standardizedPath("/../usr/bin/"), "/usr/bin");
    EXPECT_TRUE(PathTrust::pathIsWithinRoot("/usr/bin", "/usr/bin"));
    EXPECT_TRUE(PathTrust::pathIsWithinRoot("/usr/bin/gpg", "/usr/bin/"));
    // A root matches whole path components, so sharing the leading characters "/usr/bin" is not
    // enough.
    EXPECT_FALSE(PathTrust::pathIsWithinRoot("/usr/binary/gpg", "/usr/bin"));
    EXPECT_EQ(PathTrust::resolvedRealPath("relative/path"), std::nullopt);
    EXPECT_EQ(PathTrust::resolvedRealPath(""), std::nullopt);
}

// An installation tree in a temporary directory: <root>/lib/libgpgme.so.11.
class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = directory_ / "root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/lib").c_str(), 0755), 0);
        library_ = root_ + "/lib/libgpgme.so.11";
        writeFile(library_, elfImage({}), 0444);
    }

    // By default the current user's files are acceptable, so most tests can run without root. The
    // image kind is fixed because the tree holds a valid library, leaving location, owner and mode
    // to decide.
    std::optional<std::string> check(const std::string& path, std::vector<std::string> roots,
                                     OwnerPolicy policy = OwnerPolicy::rootOrCurrentUser) const {
        return PathTrust::trustedRealPath(path, roots, policy, ImageKind::sharedLibrary);
    }

    // The root sits one level below this directory, which leaves room for links and files outside
    // the root.
    TemporaryDirectory directory_;
    std::string root_;
    std::string library_;
};

TEST_F(InstallationTest, ASymlinkIntoTheRootResolvesToItsRealTarget) {
    const std::string link = directory_ / "link.so";
    ASSERT_EQ(symlink(library_.c_str(), link.c_str()), 0);
    EXPECT_EQ(check(link, {root_}), library_);
    EXPECT_EQ(check(root_ + "/lib/../lib/libgpgme.so.11", {root_}), library_);
}

TEST_F(InstallationTest, APathOutsideEveryRootIsRejected) {
    const std::string outside = directory_ / "outside.so";
    writeFile(outside, elfImage({}), 0444);
    const std::string link = root_ + "/lib/escape.so";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    // The link lies inside the root but its target does not: the resolved location is what counts.
    EXPECT_EQ(check(link, {root_}), std::nullopt);
    EXPECT_EQ(check(library_, {}), std::nullopt);
    EXPECT_EQ(check("lib/libgpgme.so.11", {root_}), std::nullopt);
}

TEST_F(InstallationTest, GroupWritableDirectoriesMatterOnlyBelowTheRoot) {
    ASSERT_EQ(chmod(directory_.path().c_str(), 0775), 0); // above the root
    EXPECT_EQ(check(library_, {root_}), library_);
    ASSERT_EQ(chmod((root_ + "/lib").c_str(), 0775), 0); // below it
    EXPECT_EQ(check(library_, {root_}), std::nullopt);
    // Naming lib itself as a root does not exempt it, because the matching root is examined along
    // with what lies below it.
    EXPECT_EQ(check(library_, {root_ + "/lib/", root_}), std::nullopt);
}

TEST_F(InstallationTest, TheLongerMatchingRootDecidesWhichDirectoriesAreExamined) {
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    EXPECT_EQ(check(library_, {root_}), std::nullopt);
    // With lib as the longer match the check stops there and never reaches the 0777 directory
    // above. The shorter root comes first in the list, so list order does not decide.
    EXPECT_EQ(check(library_, {root_, root_ + "/lib"}), library_);
}

// Beside the program, the user's own file passes even when the user may write it, as the
// program itself may be; others' write access never does.
TEST_F(InstallationTest, AFileTheUserCanRewritePassesOnlyForRootOnlyOrBesideTheProgram) {
    ASSERT_EQ(chmod(library_.c_str(), 0644), 0);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::besideTheProgram), library_);
    ASSERT_EQ(chmod(library_.c_str(), 0664), 0);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::besideTheProgram), std::nullopt);
    ASSERT_EQ(chmod(library_.c_str(), 0644), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(check(library_, {root_}), std::nullopt);
        GTEST_SKIP() << "the root-only half needs root";
    }
    // Running as root, root is also the current user, whose files must not be writable.
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOrCurrentUser), std::nullopt);
    // The same file with the same mode passes here: under rootOnly, a file that only root can
    // write is acceptable.
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOnly), library_);
    ASSERT_EQ(chmod(library_.c_str(), 0444), 0);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOrCurrentUser), library_);
}

TEST_F(InstallationTest, FilesOfAnotherUserAreRejected) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another owner";
    }
    ASSERT_EQ(chown(library_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOnly), std::nullopt);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOrCurrentUser), std::nullopt);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::besideTheProgram), std::nullopt);
    // Giving the file back to root leaves its directory as the only thing with a foreign owner.
    ASSERT_EQ(chown(library_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown((root_ + "/lib").c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::rootOnly), std::nullopt);
    EXPECT_EQ(check(library_, {root_}, OwnerPolicy::besideTheProgram), std::nullopt);
}

TEST_F(InstallationTest, OnlyRegularFilesInRealDirectoriesPass) {
    const std::string directoryAsFile = root_ + "/lib";
    EXPECT_EQ(check(directoryAsFile, {root_}), std::nullopt);
    const std::string fifo = root_ + "/lib/fifo";
    // Opening a fifo for reading normally waits for a writer, and there is none here, so a check
    // that did a plain open would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0444), 0);
    EXPECT_EQ(check(fifo, {root_}), std::nullopt);
}

} // namespace
} // namespace ondrik
