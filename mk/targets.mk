# The targets by Debian architecture: the prefix of their tools, their own compile and link
# flags, and what runs their program on a machine of another kind. Why each flag is there: see
# CONTRIBUTING.md, Targets and Hardening. A new target is a row here and its name in ARCHES.
#
#   -z norelro                    dietlibc applies no RELRO, so its padding goes at no cost
#   -z common-page-size=0x10000   laid out for the 64 KiB pages it is aligned to, so not padded
#   -mstack-protector-guard=global  the canary read from dietlibc's guard, not an unset slot
#   -fcf-protection=none, -mbranch-protection=none  no marks that dietlibc's objects lack
ARCHES            = amd64 arm64 armel armhf i386 mips64el mipsel ppc64el s390x

amd64.tools       = x86_64-linux-gnu-
amd64.cxxflags    = -fcf-protection=none
amd64.ldflags     = -Wl,-z,norelro
amd64.emulator    = /usr/bin/qemu-x86_64

arm64.tools       = aarch64-linux-gnu-
arm64.cxxflags    = -mbranch-protection=none
arm64.ldflags     = -Wl,-z,norelro -Wl,-z,common-page-size=0x10000
arm64.emulator    = /usr/bin/qemu-aarch64

armel.tools       = arm-linux-gnueabi-
armel.emulator    = /usr/bin/qemu-arm

armhf.tools       = arm-linux-gnueabihf-
armhf.ldflags     = -Wl,-z,norelro
armhf.emulator    = /usr/bin/qemu-arm

# An x86-64 machine runs i386's program itself.
i386.tools        = i686-linux-gnu-
i386.cxxflags     = -fcf-protection=none
i386.ldflags      = -Wl,-z,norelro
i386.emulator     = $(if $(filter amd64,$(HOST_ARCH)),,/usr/bin/qemu-i386)

mips64el.tools    = mips64el-linux-gnuabi64-
mips64el.emulator = /usr/bin/qemu-mips64el

mipsel.tools      = mipsel-linux-gnu-
mipsel.emulator   = /usr/bin/qemu-mipsel

ppc64el.tools     = powerpc64le-linux-gnu-
ppc64el.cxxflags  = -mstack-protector-guard=global
ppc64el.ldflags   = -Wl,-z,norelro
ppc64el.emulator  = /usr/bin/qemu-ppc64le

s390x.tools       = s390x-linux-gnu-
s390x.ldflags     = -Wl,-z,norelro
s390x.emulator    = /usr/bin/qemu-s390x
