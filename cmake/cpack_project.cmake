# Read by cpack before each package: the synopsis comes from the
# component's description alone.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
