# Debian packages (cpack -G DEB in the build folder): "zcl" with the tool, its libraries
# and zcl-server, and "zcl-agent" with the agent, its example unit and its documented
# local configuration, for the managed hosts. Their library dependencies come from
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "zcl")
set(CPACK_PACKAGE_CONTACT "zcl maintainers <zcl@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zcl: configurations of monitoring agents, delivered")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified agent)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zcl)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME zcl-agent)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "zcl-agent: writes the configurations zcl-server delivers to a managed host")
include(CPack)
