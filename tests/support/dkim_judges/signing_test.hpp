#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "dkim/signer.hpp"
#include "dkim_judges/judges.hpp"
#include "dkim_judges/signing_key.hpp"
#include "rig/unique_name.hpp"

namespace dkimjudge {

// A test over a table of key cases: a folder of its own for the key and the judges' files,
// and a key made there with the case's openssl genpkey options (`Case::genpkey`), its
// signer and its DNS record.
template <class Case>
class SigningTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / rig::UniqueName("dkim")).string();
        std::filesystem::create_directories(dir_);
        auto key = MakeSigningKey(dir_, this->GetParam().genpkey);
        ASSERT_TRUE(key) << key.error().Message();
        signer_.emplace(std::move(key->signer));
        record_ = std::move(key->record);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::optional<dkim::Signer> signer_;
    KeyRecord record_;
};

}  // namespace dkimjudge
