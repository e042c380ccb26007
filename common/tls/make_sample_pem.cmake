# Makes sample.pem: certificate (CN "Quorin Server", RSA 2048, 10 years) followed by its
# key, encrypted with AES-256 under the default certificate password. The password reaches
# openssl through a file, never through a command line.
# Inputs: OPENSSL (the openssl program), OUT (the file to make), WORK (a scratch folder).
set(password "qindralu")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/pass.txt "${password}\n")
file(CHMOD ${WORK}/pass.txt PERMISSIONS OWNER_READ OWNER_WRITE)

execute_process(
  COMMAND ${OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048
          -aes-256-cbc -pass file:${WORK}/pass.txt -out ${WORK}/key.pem
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sample.pem: key generation failed: ${err}")
endif()
execute_process(
  COMMAND ${OPENSSL} req -new -x509 -key ${WORK}/key.pem -passin file:${WORK}/pass.txt
          -subj "/CN=Quorin Server" -days 3650 -sha256 -out ${WORK}/cert.pem
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sample.pem: certificate failed: ${err}")
endif()

file(READ ${WORK}/cert.pem cert)
file(READ ${WORK}/key.pem key)
get_filename_component(outdir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${outdir})
file(WRITE ${OUT}.tmp "${cert}${key}")
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${WORK})
