# CMake generated Testfile for 
# Source directory: /work/main/tests/dos
# Build directory: /work/main/build-dos/tests/dos
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
