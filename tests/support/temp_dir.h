#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it when
// the object goes away.
//
//   tarnwick::test::TempDir dir;
//   dir.write("logs/app-server.log", "earlier\n");   // folders are made as needed
//   EXPECT_EQ(dir.read("logs/app-server.log"), "earlier\n");
//   dir.writeExecutable("tool", "#!/bin/sh\nexit 3\n");

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Paths are relative to the folder.
    void write(const std::string& relative, const std::string& bytes) const;
    void writeExecutable(const std::string& relative, const std::string& bytes) const;
    std::optional<std::string> read(const std::string& relative) const;
    std::vector<std::string> list(const std::string& relative) const;  // names, sorted

private:
    std::string path_;
};

}  // namespace tarnwick::test
