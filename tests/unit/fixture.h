// A scratch directory that each test works in, on a real file system.
#ifndef TREEAX_TEST_FIXTURE_H
#define TREEAX_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "treeax.h"

class Scratch : public ::testing::Test {
  protected:
    // Where the scratch directory lives; tmpfs and disk differ in how they
    // treat a directory read while entries are deleted.
    virtual std::string base() const { return "/tmp"; }
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    void file(const std::string &rel, mode_t mode = 0644, const std::string &data = "x");
    void mkdirs(const std::string &rel, mode_t mode = 0755);
    bool exists(const std::string &rel) const;
    struct stat lst(const std::string &rel) const;
    // Makes the backend take the scratch directory as where it stands.
    void settle();

    std::string dir_;
    std::string home_;
};

class ShmScratch : public Scratch {
  protected:
    std::string base() const override { return "/dev/shm"; }
};

// Runs fn in a child process and returns its exit status: for cases that
// leave the backend refusing all further work, which must not leak into the
// other tests of this process.
int in_child(void (*fn)(const std::string &), const std::string &arg);

#endif
