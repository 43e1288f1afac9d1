# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack before it packs: the Depends field comes from dpkg-shlibdeps.
find_program(dpkg_shlibdeps dpkg-shlibdeps)
if(NOT dpkg_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is missing: the package would have no "
                      "Depends. Install it with scripts/deps.sh.")
endif()
