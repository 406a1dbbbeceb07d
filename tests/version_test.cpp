// The version resource of tarvolo.dll, read as Windows tools read it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

// Reads the DLL's version block and compares its numeric and text versions with TARVOLO_VERSION.
// The ASSERT lines end the test when a lookup fails, as the next step needs its size or pointer.
TEST(VersionResource, NamesTheProjectVersion)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA("tarvolo.dll", &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA("tarvolo.dll", 0, size, info.data()));

    // VerQueryValueA returns pointers into info, so that buffer must outlive them.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    // Words 0x0001, 0x0002 and 0x0003 give "1.2.3"; the low word of dwFileVersionLS is left out.
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, TARVOLO_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

    for (const char *key : {"ProductVersion", "FileVersion"}) {
        char *text = nullptr;
        const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void **>(&text), &length));
        EXPECT_STREQ(text, TARVOLO_VERSION) << key;
    }
}
