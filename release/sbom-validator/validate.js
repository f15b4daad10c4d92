// Validates CycloneDX 1.6 JSON documents with CycloneDX's own library, against the schema it
// ships, with formats checked too; prints the first fault of each document that has one.
const fs = require('fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');

// The format version the release's SBOM declares; the library names its versions by this text.
const FORMAT = '1.6';

(async () => {
  const validator = new Validation.JsonStrictValidator(FORMAT);
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.log(`${file}: valid CycloneDX ${FORMAT}`);
    } else {
      console.error(`${file}: not valid CycloneDX ${FORMAT}:\n${JSON.stringify(errors, null, 1)}`);
      failed = true;
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => { console.error(error); process.exit(2); });
