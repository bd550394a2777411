// Shared helpers of the neural tests: fixture images, a private model folder
// per test and stored-form files in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "neural/model_file.h"

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return bytes;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

inline std::vector<uint8_t> Fixture(const char* name)
{
    std::vector<uint8_t> b = ReadBytes(std::string(MURMEX_SOURCE_DIR) + "/tests/data/" + name);
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

inline std::vector<uint8_t> StoredForm(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> stored(image.size());
    ModelFile_Store(image.data(), image.size(), stored.data());
    return stored;
}

// An empty folder of its own that the model loader searches while the
// object lives; removed with everything in it afterwards.
class ModelFolder {
public:
    ModelFolder()
    {
        char tmpl[] = "/tmp/murmex_models_XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = std::string(d ? d : "/tmp") + "/";
        ModelFile_SetFolder(dir_.c_str());
    }
    ~ModelFolder()
    {
        ModelFile_SetFolder(nullptr);
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    void Put(const char* fileName, const std::vector<uint8_t>& bytes)
    {
        files_.push_back(dir_ + fileName);
        WriteBytes(files_.back(), bytes);
    }
    void PutStored(const char* fileName, const std::vector<uint8_t>& image) { Put(fileName, StoredForm(image)); }
    const std::string& Path() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};
