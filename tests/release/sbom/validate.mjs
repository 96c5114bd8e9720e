// Validates CycloneDX 1.5 JSON documents with the CycloneDX library's
// strict JSON validator (its JSON schemas, through ajv): node validate.mjs
// FILE... Prints "valid FILE" for each, or the errors and exits 1.
import { readFile } from 'node:fs/promises'
import { Validation } from '@cyclonedx/cyclonedx-library'

// The schema version, as the library names it: '1.5'.
const validator = new Validation.JsonStrictValidator('1.5')
let bad = 0
for (const file of process.argv.slice(2)) {
  const errors = await validator.validate(await readFile(file, 'utf8'))
  if (errors === null) {
    console.log(`valid ${file}`)
  } else {
    bad++
    console.log(`INVALID ${file}: ${JSON.stringify(errors, null, 2)}`)
  }
}
process.exit(bad === 0 && process.argv.length > 2 ? 0 : 1)
