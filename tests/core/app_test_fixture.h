// The application object run headless, with its data folder in a temporary directory.
#pragma once

#include "ofApp.h"
#include "ofUtils.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

class AppTest : public ::testing::Test {
protected:
    // configuration.xml is read from the process's data folder; the recordings go to the app's.
    void SetUp() override
    {
        ofSetDataPathRoot(dataDir());
        app.dataFolder = dataDir();
    }
    void TearDown() override
    {
        app.exit();
        ofSetDataPathRoot("");
    }
    std::string dataDir() const { return dir.path() + "/data"; }
    void configure(const std::string& content) { testsupport::writeFile(dataDir() + "/configuration.xml", content); }
    // Runs setup with standard output and error captured; returns standard error.
    std::string setupQuietly()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        app.setup();
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return err;
    }
    std::vector<std::string> dumpFiles() const { return testsupport::listFiles(dataDir(), ".oscdump"); }

    testsupport::TempDir dir;
    ofApp app;
};

}  // namespace testsupport
