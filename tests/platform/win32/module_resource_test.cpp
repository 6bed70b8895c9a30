// RCDATA resources read back from the module that holds a given address: engine.dll's
// placeholder picture, byte for byte.
#include "platform/module_resource.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Binary mode keeps line ends and control bytes unchanged. A file that can't be opened gives an
// empty vector, which the caller's size check rejects.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModuleResourceTest, EngineDllCarriesThePlaceholderPictureAsRcdata101) {
  const std::vector<uint8_t> expected = ReadFile(ZELVO_PLACEHOLDER_GIF);
  ASSERT_GT(expected.size(), 6u);
  const std::string dll_path = ZELVO_ENGINE_DLL;
  HMODULE dll = LoadLibraryW(std::wstring(dll_path.begin(), dll_path.end()).c_str());
  ASSERT_NE(dll, nullptr) << GetLastError();
  // An exported function serves as an address known to lie inside the DLL.
  const void* inside = reinterpret_cast<const void*>(GetProcAddress(dll, "EInitialize"));
  ASSERT_NE(inside, nullptr);

  const platform::ModuleResource found = platform::FindModuleResource(inside, 101);
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(found.size, expected.size());
  // The bytes are compared before FreeLibrary, because resource memory belongs to the loaded
  // module. The sizes are known to be equal by now.
  EXPECT_EQ(std::vector<uint8_t>(found.data, found.data + found.size), expected);
  EXPECT_TRUE(platform::FindModuleResource(inside, 102).empty());
  FreeLibrary(dll);
}

TEST(ModuleResourceTest, NothingIsFoundOutsideAModuleOrInOneWithoutIt) {
  // Being static, kHere lies in the program's own image and so covers a module without the
  // resource; the heap block below lies in no module's image.
  static const char kHere = 0;  // this test program has no resources
  EXPECT_TRUE(platform::FindModuleResource(&kHere, 101).empty());
  const std::vector<char> heap(64);
  EXPECT_TRUE(platform::FindModuleResource(heap.data(), 101).empty());
  EXPECT_TRUE(platform::FindModuleResource(nullptr, 101).empty());
}

}  // namespace
