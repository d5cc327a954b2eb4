#pragma once

// Stand-in for the compiler only (see CMakeLists.txt here): the basic types as
// the macOS 14.2 SDK's MacTypes.h declares them on 64-bit macOS.

typedef unsigned char UInt8;
typedef unsigned short UInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef SInt32 OSStatus;
typedef unsigned char Boolean;
typedef UInt16 UniChar;
