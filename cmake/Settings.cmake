# The four service addresses are fixed at build time. The defaults point at the
# bundled demo service on loopback; a build for the real service sets all four.
set(_demo_radio "http://127.0.0.2:8421")
set(_demo_catalogue "http://127.0.0.3:8421")
set(_demo_accounts "127.0.0.4:8421")
set(_demo_start "http://127.0.0.5:8421/")
set(RADIO_BASE "${_demo_radio}" CACHE STRING "Scheme and host of the radio service, no path, no trailing slash")
set(CATALOGUE_BASE "${_demo_catalogue}" CACHE STRING "Scheme and host of the music catalogue site, no path, no trailing slash")
set(ACCOUNTS_HOST "${_demo_accounts}" CACHE STRING "Host name alone of the account (sign-in) site")
set(START_PAGE_URL "${_demo_start}" CACHE STRING "Full address of the start page")

set(_host "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?")
set(_base "^[A-Za-z][A-Za-z0-9+.-]*://${_host}$")

foreach(_name RADIO_BASE CATALOGUE_BASE)
    if(NOT "${${_name}}" MATCHES "${_base}")
        message(FATAL_ERROR "${_name} is \"${${_name}}\"; it must be a scheme, \"://\" and a host "
                            "(an optional :port), with no path and no trailing slash, such as http://127.0.0.2:8421")
    endif()
endforeach()
if(NOT "${ACCOUNTS_HOST}" MATCHES "^${_host}$")
    message(FATAL_ERROR "ACCOUNTS_HOST is \"${ACCOUNTS_HOST}\"; it must be a bare host name "
                        "(an optional :port), with no scheme and no path, such as 127.0.0.4:8421")
endif()
if(NOT "${START_PAGE_URL}" MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://${_host}(/[^ \t]*)?$")
    message(FATAL_ERROR "START_PAGE_URL is \"${START_PAGE_URL}\"; it must be a full address "
                        "with a scheme and a host, such as http://127.0.0.5:8421/")
endif()
message(STATUS "Service addresses: ${RADIO_BASE} ${CATALOGUE_BASE} ${ACCOUNTS_HOST} ${START_PAGE_URL}")

# A build for the demo's own addresses installs the demo service and starts it when nothing
# answers there, so the installed program works from the menu; any other build leaves it out.
if(RADIO_BASE STREQUAL _demo_radio AND CATALOGUE_BASE STREQUAL _demo_catalogue
   AND ACCOUNTS_HOST STREQUAL _demo_accounts AND START_PAGE_URL STREQUAL _demo_start)
    set(QINGFENG_WITH_DEMO ON)
else()
    set(QINGFENG_WITH_DEMO OFF)
endif()
set(QINGFENG_DEMO_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/${PROJECT_NAME})
set(QINGFENG_DEMO_INSTALLED_PATH
    ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${PROJECT_NAME}/qingfeng-demo-service)
message(STATUS "Bundled demo service: ${QINGFENG_WITH_DEMO}")
