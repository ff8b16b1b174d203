# Installs the Wendrel agent on this host, or replaces the one it runs.
# The centre fills in the values below, each as a single-quoted literal.
$ErrorActionPreference = 'Stop'
$downloadUrl = @@1@@
$centre = @@2@@
$hostName = @@3@@
$serviceUser = @@4@@
$servicePassword = @@5@@
$caPem = @@6@@
$certPem = @@7@@
$keyPem = @@8@@
$agentSha256 = @@9@@

$dir = 'C:\wendrel'
$agentExe = Join-Path $dir 'wendrel-agent.exe'
$logPath = 'C:\ProgramData\Wendrel\agent.log'
if (-not (Test-Path -LiteralPath $dir)) { New-Item -ItemType Directory -Path $dir -Force | Out-Null }

# An agent already here is stopped and unregistered first, so that its
# file can be replaced.
if (Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue) {
  Stop-Service -Name WendrelAgent -Force -ErrorAction SilentlyContinue
  for ($i = 0; $i -lt 30; $i++) {
    $svc = Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue
    if (-not $svc -or $svc.Status -eq 'Stopped') { break }
    Start-Sleep -Seconds 1
  }
  if (Test-Path -LiteralPath $agentExe) { & $agentExe -uninstall | Out-Null }
}
Get-Process -Name wendrel-agent -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
for ($i = 0; $i -lt 20 -and (Test-Path -LiteralPath $agentExe); $i++) {
  try {
    Remove-Item -LiteralPath $agentExe -Force -ErrorAction Stop
  } catch {
    Start-Sleep -Milliseconds 500
  }
}

# The CA goes into the machine's root store before the download, so that a
# download from a centre serving HTTPS is trusted.
if ($caPem) {
  $caFile = Join-Path $dir 'ca.pem'
  Set-Content -LiteralPath $caFile -Value $caPem -Encoding ascii
  certutil -f -addstore Root $caFile | Out-Null
}

Invoke-WebRequest -Uri $downloadUrl -OutFile $agentExe -UseBasicParsing
# The file must be the centre's own copy: anything changed on the way, or
# in the centre's folder since this onboarding began, is never installed.
$gotSha256 = (Get-FileHash -LiteralPath $agentExe -Algorithm SHA256).Hash.ToLowerInvariant()
if ($gotSha256 -ne $agentSha256.ToLowerInvariant()) {
  Remove-Item -LiteralPath $agentExe -Force -ErrorAction SilentlyContinue
  throw "the downloaded agent does not match the centre's copy (SHA-256 $gotSha256, expected $agentSha256) — it was changed in transit or replaced on the centre; onboard the host again"
}

$tlsArgs = @()
if ($certPem) {
  Set-Content -LiteralPath (Join-Path $dir 'agent-cert.pem') -Value $certPem -Encoding ascii
  Set-Content -LiteralPath (Join-Path $dir 'agent-key.pem') -Value $keyPem -Encoding ascii
  $tlsArgs = @('-tls-dir', $dir)
}

& $agentExe -install -centre $centre -host $hostName -hyperv powershell -log $logPath -service-user $serviceUser -service-password $servicePassword @tlsArgs | Out-Null

Start-Service -Name WendrelAgent -ErrorAction SilentlyContinue
for ($i = 0; $i -lt 60; $i++) {
  $svc = Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue
  if ($svc -and $svc.Status -eq 'Running') { break }
  Start-Sleep -Seconds 1
  Start-Service -Name WendrelAgent -ErrorAction SilentlyContinue
}

$svc = Get-Service -Name WendrelAgent -ErrorAction SilentlyContinue
$state = if ($svc) { [string]$svc.Status } else { 'not installed' }
if ($state -ne 'Running') {
  $reasons = @("WendrelAgent installed but did not reach Running (state: $state).")
  $record = Get-CimInstance -ClassName Win32_Service -Filter "Name='WendrelAgent'" -ErrorAction SilentlyContinue
  if ($record) {
    $reasons += "Service account: $($record.StartName). Start mode: $($record.StartMode). Exit code: $($record.ExitCode)."
    if ($record.ExitCode -eq 1069) {
      $reasons += "THE SERVICE COULD NOT LOG ON as $($record.StartName). Either the password given to this onboard is wrong, or that account does not hold the 'Log on as a service' right on this host. Both are fixed on the account, not in Wendrel."
    }
  }
  $events = Get-WinEvent -FilterHashtable @{ LogName = 'System'; ProviderName = 'Service Control Manager'; StartTime = (Get-Date).AddMinutes(-5) } -ErrorAction SilentlyContinue |
    Where-Object { $_.Message -match 'WendrelAgent' } | Select-Object -First 3
  foreach ($entry in $events) {
    $reasons += 'System log: ' + ($entry.Message -replace '\s+', ' ').Trim()
  }
  if (Test-Path -LiteralPath $logPath) {
    $tail = @(Get-Content -LiteralPath $logPath -Tail 15 -ErrorAction SilentlyContinue)
    if ($tail.Count -gt 0) { $reasons += 'agent.log: ' + ($tail -join ' | ') }
  } else {
    $reasons += "The agent wrote no log at $logPath, so it never started the process - this is the service failing to launch, not the agent failing once running."
  }
  throw ($reasons -join "`n")
}
Write-Output 'agent installed and started'
