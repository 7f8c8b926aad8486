/*
 * The SSDT that goes with the RAM disks' NFIT: the NVDIMM root device under which the operating system
 * finds the NFIT's SPA ranges.
 */
DefinitionBlock ("RamDisk.aml", "SSDT", 2, "VMFW  ", "RamDisk ", 0x1000)
{
    Scope (\_SB)
    {
        Device (NVDR)
        {
            Name (_HID, "ACPI0012")
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
        }
    }
}
